// Dirty hives for tests (see dirty_hive.h): OLD's bytes with the sequence numbers of a write that has begun
// and not ended, and logs whose entries carry NEW's changed pages.
//
// Layout written, new format (per log): a 512-byte copy of OLD's base block (file type 6, both sequence
// numbers the number of the log's first entry), then the log's entries back to back from offset 512, each
// "HvLE", its size (rounded up to 512), flags, number, bins size, page count, the two Marvin32 hashes, the
// page references and the 4096-byte pages. A log's number is the one its first entry would carry without a
// gap right before it, so that a gap before a log's first entry shows too. Old format: the copy of the base
// block (file type 1, equal sequence numbers, OLD's last-written time, NEW's bins size), "DIRT" and a bitmap
// of NEW's 512-byte pages padded to 512 bytes, then the dirty pages in bit order.
// Cost: linear in the sizes of the two hives; each log is built once in memory.
#include "tools/hive_build/dirty_hive.h"

#include <algorithm>
#include <cstring>

#include "platform/posix/hive/hive_recovery.h"

namespace {

const size_t BASE_BLOCK_BYTES = HIVE_BASE_BLOCK_BYTES;
const size_t LOG_BASE_BLOCK_BYTES = HIVE_LOG_BASE_BLOCK_BYTES;
const size_t PAGE_BYTES = 4096;
const size_t SECTOR_BYTES = 512;
const size_t ENTRY_HEADER_BYTES = 40;
const uint32_t FILE_TYPE_OLD_LOG = 1;
const uint32_t FILE_TYPE_NEW_LOG = 6;
const char JUNK_BYTE = static_cast<char>(0xA5);
const uint32_t LEFTOVER_ENTRIES_WHOLE = 3;

uint32_t get32(const std::string &bytes, size_t at) { return dirty_hive_field(bytes, at); }
void put32(std::string *bytes, size_t at, uint32_t value) { dirty_hive_set_field(bytes, at, value); }
void put64(std::string *bytes, size_t at, uint64_t value) {
    put32(bytes, at, static_cast<uint32_t>(value));
    put32(bytes, at + 4, static_cast<uint32_t>(value >> 32));
}
const unsigned char *bytes_of(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }
uint32_t bins_size(const std::string &hive) { return get32(hive, 40); }
size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

void renew_checksum(std::string *block) {
    put32(block, HIVE_BASE_BLOCK_CHECKSUM_OFFSET, hive_base_block_checksum(bytes_of(*block)));
}

// Both sequence numbers and the file type set in a copy of `hive`'s first 512 bytes, checksum renewed.
std::string log_base_block(const std::string &hive, uint32_t file_type, uint32_t sequence, uint32_t bins) {
    std::string block = hive.substr(0, LOG_BASE_BLOCK_BYTES);
    put32(&block, 4, sequence);
    put32(&block, 8, sequence);
    put32(&block, 28, file_type);
    put32(&block, 40, bins);
    renew_checksum(&block);
    return block;
}

std::string hive_fault(const std::string &hive, const char *which) {
    const std::string name = which;
    if (hive.size() < BASE_BLOCK_BYTES || hive.compare(0, 4, "regf") != 0) return name + " is no hive file";
    if (get32(hive, HIVE_BASE_BLOCK_CHECKSUM_OFFSET) != hive_base_block_checksum(bytes_of(hive)))
        return name + "'s base block checksum is wrong";
    if (bins_size(hive) % PAGE_BYTES != 0 || BASE_BLOCK_BYTES + uint64_t{bins_size(hive)} > hive.size())
        return name + "'s bins size is no multiple of 4096 or runs past the file";
    return "";
}

std::string options_fault(const DirtyHiveOptions &o) {
    if (o.sequence < 2) return "the sequence number must be at least 2";
    if (o.old_format) {
        if (o.entries != 1 || o.split || o.stale_log || o.bad_hash_entry || o.gap_before_entry ||
            o.leftovers != DIRTY_LEFTOVERS_NONE || o.entry_flags)
            return "the old format has no log entries: entries, split, stale log, bad hash, gap, leftovers and "
                   "entry flags do not apply to it";
        return "";
    }
    if (o.damaged_bin) return "a damaged bin is a fault of the old format";
    if (o.leftovers == DIRTY_LEFTOVERS_WHOLE && o.sequence <= LEFTOVER_ENTRIES_WHOLE)
        return "the sequence number is too small for the leftovers (raise it)";
    if (o.entries < 1) return "at least one log entry is needed";
    if (o.split && o.entries < 2) return "a chain split across two logs needs at least two entries";
    if (o.split && o.stale_log) return "a stale log needs LOG2, which holds part of a split chain";
    if (o.bad_hash_entry > o.entries) return "the entry with a bad hash is past the last entry";
    if (o.gap_before_entry > o.entries) return "the entry after the gap is past the last entry";
    return "";
}

// The offsets of the `unit`-byte pages of NEW's bins that OLD does not hold alike.
std::vector<uint32_t> changed_pages(const std::string &old_hive, const std::string &new_hive, size_t unit) {
    std::vector<uint32_t> pages;
    for (size_t at = 0; at < bins_size(new_hive); at += unit) {
        if (at + unit > bins_size(old_hive) ||
            memcmp(&old_hive[BASE_BLOCK_BYTES + at], &new_hive[BASE_BLOCK_BYTES + at], unit) != 0)
            pages.push_back(static_cast<uint32_t>(at));
    }
    return pages;
}

// One log entry writing `pages` (offsets in the bins) with the bytes of `source`'s bins at those places;
// `fill`, when not 0, replaces the bytes of every page.
std::string log_entry(uint32_t sequence, uint32_t bins, uint32_t flags, const std::vector<uint32_t> &pages,
                      const std::string &source, char fill = 0) {
    std::string entry(ENTRY_HEADER_BYTES, '\0');
    memcpy(&entry[0], "HvLE", 4);
    put32(&entry, 8, flags);
    put32(&entry, 12, sequence);
    put32(&entry, 16, bins);
    put32(&entry, 20, static_cast<uint32_t>(pages.size()));
    for (uint32_t page : pages) {
        entry.append(8, '\0');
        put32(&entry, entry.size() - 8, page);
        put32(&entry, entry.size() - 4, PAGE_BYTES);
    }
    for (uint32_t page : pages)
        entry += fill ? std::string(PAGE_BYTES, fill) : source.substr(BASE_BLOCK_BYTES + page, PAGE_BYTES);
    entry.resize(round_up(entry.size(), SECTOR_BYTES), '\0');
    put32(&entry, 4, static_cast<uint32_t>(entry.size()));
    dirty_hive_rehash_entry(&entry, 0);
    return entry;
}

// Older entries (numbered below `below`, one page of OLD each or more) that a log held before the chain was
// written over its start: long enough to reach past `chain_bytes`, with the chain's end inside one of them.
bool torn_leftovers(const std::string &old_hive, size_t chain_bytes, uint32_t below, std::string *out,
                    std::string *error) {
    for (size_t pages = 4; pages >= 1; --pages) {
        const size_t size = round_up(ENTRY_HEADER_BYTES + pages * (8 + PAGE_BYTES), SECTOR_BYTES);
        if (chain_bytes % size == 0) continue;
        const uint32_t count = static_cast<uint32_t>(chain_bytes / size + 2);
        if (count >= below) break;
        std::vector<uint32_t> offsets;
        for (size_t page = 0; page < pages; ++page)
            offsets.push_back(static_cast<uint32_t>(page * PAGE_BYTES % bins_size(old_hive)));
        out->clear();
        for (uint32_t i = 0; i < count; ++i)
            *out += log_entry(below - count + i, bins_size(old_hive), 0, offsets, old_hive);
        return true;
    }
    *error = "the sequence number is too small for the leftovers (raise it)";
    return false;
}

std::string whole_leftovers(const std::string &old_hive, uint32_t below) {
    std::string out;
    for (uint32_t i = 0; i < LEFTOVER_ENTRIES_WHOLE; ++i)
        out += log_entry(below - LEFTOVER_ENTRIES_WHOLE + i, bins_size(old_hive), 0,
                         {static_cast<uint32_t>(i * PAGE_BYTES % bins_size(old_hive))}, old_hive);
    return out;
}

// An entry numbered below the primary's, writing junk over a page that the chain leaves alone.
std::string stale_log(const std::string &old_hive, const std::vector<uint32_t> &changed, uint32_t sequence) {
    uint32_t page = 0;
    while (page + PAGE_BYTES < bins_size(old_hive) && std::binary_search(changed.begin(), changed.end(), page))
        page += PAGE_BYTES;
    return log_base_block(old_hive, FILE_TYPE_NEW_LOG, sequence - 1, bins_size(old_hive)) +
           log_entry(sequence - 1, bins_size(old_hive), 0, {page}, old_hive, JUNK_BYTE);
}

bool make_new_format(const std::string &old_hive, const std::string &new_hive, const DirtyHiveOptions &o,
                     DirtyHive *out, std::string *error) {
    const std::vector<uint32_t> changed = changed_pages(old_hive, new_hive, PAGE_BYTES);
    const uint32_t count = o.entries;
    std::vector<std::string> entries;
    std::vector<uint32_t> bins_after;  // the hive's bins size once each entry is written
    uint32_t bins = bins_size(old_hive);
    for (uint32_t i = 0; i < count; ++i) {
        const std::vector<uint32_t> pages(changed.begin() + changed.size() * i / count,
                                          changed.begin() + changed.size() * (i + 1) / count);
        for (uint32_t page : pages) bins = std::max<uint32_t>(bins, page + PAGE_BYTES);
        if (i + 1 == count) bins = bins_size(new_hive);
        const uint32_t sequence = o.sequence + i + (o.gap_before_entry && i + 1 >= o.gap_before_entry ? 1 : 0);
        entries.push_back(log_entry(sequence, bins, o.entry_flags, pages, new_hive));
        if (i + 1 == o.bad_hash_entry) entries.back().back() ^= 0x5A;
        bins_after.push_back(bins);
        out->entry_pages.push_back(pages);
        out->entry_sequences.push_back(sequence);
    }
    const uint32_t first_in_log1 = o.split ? (count + 1) / 2 : 0;
    struct Part {
        const char *suffix;
        uint32_t first, end;
    };
    const Part parts[] = {{"LOG1", first_in_log1, count}, {"LOG2", 0, first_in_log1}};
    for (const Part &part : parts) {
        DirtyLog log{part.suffix, ""};
        if (part.first < part.end) {
            const uint32_t number = o.sequence + part.first +
                                    (o.gap_before_entry && part.first + 1 > o.gap_before_entry ? 1 : 0);
            const uint32_t bins_before = part.first == 0 ? bins_size(old_hive) : bins_after[part.first - 1];
            std::string chain;
            for (uint32_t i = part.first; i < part.end; ++i) chain += entries[i];
            log.bytes = log_base_block(old_hive, FILE_TYPE_NEW_LOG, number, bins_before);
            if (o.leftovers == DIRTY_LEFTOVERS_WHOLE && part.end == count) {
                log.bytes += chain + whole_leftovers(old_hive, o.sequence);
            } else if (o.leftovers == DIRTY_LEFTOVERS_TORN && part.end == count) {
                std::string older;
                if (!torn_leftovers(old_hive, chain.size(), o.sequence, &older, error)) return false;
                log.bytes += chain + older.substr(chain.size());
            } else {
                log.bytes += chain;
            }
        } else if (o.stale_log) {
            log.bytes = stale_log(old_hive, changed, o.sequence);
        }
        out->logs.push_back(log);
    }
    return true;
}

// The bins of `hive` (offset, size), walked by their headers.
std::vector<std::pair<uint32_t, uint32_t>> bins_of(const std::string &hive) {
    std::vector<std::pair<uint32_t, uint32_t>> bins;
    for (uint32_t at = 0; at < bins_size(hive);) {
        const uint32_t size = get32(hive, BASE_BLOCK_BYTES + at + 8);
        if (hive.compare(BASE_BLOCK_BYTES + at, 4, "hbin") != 0 || size < PAGE_BYTES) break;
        bins.emplace_back(at, size);
        at += size;
    }
    return bins;
}

bool make_old_format(const std::string &old_hive, const std::string &new_hive, const DirtyHiveOptions &o,
                     DirtyHive *out, std::string *error) {
    std::vector<uint32_t> dirty = changed_pages(old_hive, new_hive, SECTOR_BYTES);
    uint32_t damaged_header = UINT32_MAX;
    uint32_t seen = 0;
    for (const auto &bin : bins_of(new_hive)) {
        std::vector<uint32_t> pages;
        for (uint32_t page : dirty)
            if (page >= bin.first && page < bin.first + bin.second) pages.push_back(page);
        if (pages.empty()) continue;
        if (++seen == o.damaged_bin) {
            damaged_header = bin.first;
            if (pages.front() != bin.first) pages.insert(pages.begin(), bin.first);
        }
        out->entry_pages.push_back(pages);
        out->entry_sequences.push_back(o.sequence + 1);
    }
    if (o.damaged_bin > seen) {
        *error = "the damaged bin is past the last bin holding changed pages";
        return false;
    }
    dirty.clear();
    for (const auto &pages : out->entry_pages) dirty.insert(dirty.end(), pages.begin(), pages.end());
    const uint32_t page_count = bins_size(new_hive) / SECTOR_BYTES;
    std::string log = log_base_block(old_hive, FILE_TYPE_OLD_LOG, o.sequence + 1, bins_size(new_hive));
    std::string bitmap((page_count + 7) / 8, '\0');
    for (uint32_t page : dirty) bitmap[page / SECTOR_BYTES / 8] |= static_cast<char>(1 << (page / SECTOR_BYTES % 8));
    log += "DIRT" + bitmap;
    log.resize(round_up(log.size(), SECTOR_BYTES), '\0');
    for (uint32_t page : dirty) {
        std::string bytes = new_hive.substr(BASE_BLOCK_BYTES + page, SECTOR_BYTES);
        if (page == damaged_header) bytes[3] = 'X';
        log += bytes;
    }
    out->logs.push_back(DirtyLog{"LOG", log});
    return true;
}

}  // namespace

uint32_t dirty_hive_field(const std::string &bytes, size_t at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void dirty_hive_set_field(std::string *bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
}

void dirty_hive_rehash_entry(std::string *log, size_t at) {
    const uint32_t size = get32(*log, at + 4);
    put64(log, at + 24, hive_marvin32(bytes_of(*log) + at + ENTRY_HEADER_BYTES, size - ENTRY_HEADER_BYTES));
    put64(log, at + 32, hive_marvin32(bytes_of(*log) + at, 32));  // over the first 32 bytes, hash 1 among them
}

bool dirty_hive_make(const std::string &old_hive, const std::string &new_hive, const DirtyHiveOptions &options,
                     DirtyHive *out, std::string *error) {
    *out = DirtyHive();
    *error = hive_fault(old_hive, "OLD");
    if (error->empty()) *error = hive_fault(new_hive, "NEW");
    if (error->empty() && get32(old_hive, 36) != get32(new_hive, 36))
        *error = "OLD and NEW have their root keys at other places, which no log entry can change";
    if (error->empty()) *error = options_fault(options);
    if (!error->empty()) return false;

    out->primary = old_hive.substr(0, BASE_BLOCK_BYTES + bins_size(old_hive));
    put32(&out->primary, 4, options.sequence + 1);
    put32(&out->primary, 8, options.sequence);
    renew_checksum(&out->primary);
    if (options.damaged_base_block) put32(&out->primary, HIVE_BASE_BLOCK_CHECKSUM_OFFSET,
                                          get32(out->primary, HIVE_BASE_BLOCK_CHECKSUM_OFFSET) ^ 0x00C0FFEE);
    return options.old_format ? make_old_format(old_hive, new_hive, options, out, error)
                              : make_new_format(old_hive, new_hive, options, out, error);
}
