// The log replay of hive_recovery.h: the base block checked and mended, a dirty hive's transaction logs
// replayed into the caller's copy of the primary file, and the image fitted to the bins it really holds.
//
// How it works:
//   1. The base block. A file shorter than 4096 bytes or with a wrong checksum has a damaged one; it is taken
//      from the log with the newest sound entries (then only that log is used), else its checksum is
//      recomputed and the hive is read as it is (mended).
//   2. A clean primary (equal sequence numbers, right checksum) ends here: its logs are not looked at.
//   3. New-format logs (file type 6): every log whose base-block number is not below the primary's secondary
//      sequence number takes part, the lower number first. Each log is walked once and checked whole (see
//      walk_new_log) before any page is copied; then its entries are applied in order. A log continues the
//      chain where the one before ended: its entries below the next expected number are passed over.
//   4. Old-format logs (file type 1 or 2), where no new-format log applied: the first valid one whose
//      last-written time equals the primary's, applied bin by bin (see replay_old_log).
//   5. The image is fitted to its base block: a file cut short has its bins size lowered to the whole bins
//      that are there; bytes past the bins are dropped unless they hold valid bins. The checksum is renewed.
//
// Where the chain ends (new format). After the last applied entry, the next 512-byte boundary is read:
//   - an entry carrying the expected number is the next entry: any fault in it (signature, size, either
//     hash, bins size, page references) stops the replay;
//   - an entry ("HvLE") carrying a higher number is a gap: the replay stops;
//   - an entry carrying a lower number, zero bytes, or bytes that are no entry header, are the end of this
//     log's part of the chain: Windows writes a log from its start again and leaves older entries behind it,
//     whose numbers are always lower, and a new entry may end inside an old one. That end is quiet unless a
//     later sound entry header (signature and header hash right) in the same log carries the expected
//     number or a higher one: then entries of the chain were lost in between, and the replay stops there.
//   A stop ends the whole replay; what was applied before stays applied.
//
// Cost: linear in the sizes of the image and the logs. Each log is read once to be checked (both hashes over
// every entry) and its pages once more to be copied; the image is only copied when it grows, once, to the
// largest bins size of the entries applied (old format: to the log's bins size).
#include "platform/posix/hive/hive_recovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const size_t SEQUENCE_PRIMARY_OFFSET = 4;
const size_t SEQUENCE_SECONDARY_OFFSET = 8;
const size_t LAST_WRITTEN_OFFSET = 12;
const size_t FILE_TYPE_OFFSET = 28;
const size_t BINS_SIZE_OFFSET = 40;
const size_t FLAGS_OFFSET = 144;
const uint32_t FILE_TYPE_PRIMARY = 0;
const uint32_t FILE_TYPE_OLD_LOG = 1;
const uint32_t FILE_TYPE_OLD_LOG_WINDOWS_2000 = 2;
const uint32_t FILE_TYPE_NEW_LOG = 6;

const size_t SECTOR_BYTES = 512;     // log entries start at multiples of it; old-format pages are this big
const size_t PAGE_BYTES = 4096;      // bins sizes are multiples of it; new-format pages count in it
const size_t BIN_HEADER_BYTES = 32;  // "hbin", its offset from the first bin, its size
// Cell offsets are 31 bits (the top bit marks volatile cells), so no hive has this many bytes of bins.
const uint64_t BINS_BYTES_LIMIT = 0x80000000ull;

const size_t ENTRY_SIZE_OFFSET = 4;
const size_t ENTRY_FLAGS_OFFSET = 8;
const size_t ENTRY_SEQUENCE_OFFSET = 12;
const size_t ENTRY_BINS_SIZE_OFFSET = 16;
const size_t ENTRY_PAGE_COUNT_OFFSET = 20;
const size_t ENTRY_BODY_HASH_OFFSET = 24;
const size_t ENTRY_HEADER_HASH_OFFSET = 32;
const size_t ENTRY_HASHED_HEADER_BYTES = 32;
const size_t ENTRY_HEADER_BYTES = 40;
const size_t PAGE_REFERENCE_BYTES = 8;

const size_t DIRT_SIGNATURE_BYTES = 4;

uint32_t le32(const unsigned char *at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}
uint64_t le64(const unsigned char *at) { return le32(at) | static_cast<uint64_t>(le32(at + 4)) << 32; }
void put32(unsigned char *at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
const unsigned char *bytes_of(const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); }
unsigned char *bytes_of(std::string *s) { return reinterpret_cast<unsigned char *>(&(*s)[0]); }

std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}
std::string hex32(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", value);
    return text;
}
std::string number(uint64_t value) { return std::to_string(value); }

uint32_t rotl(uint32_t value, int bits) { return value << bits | value >> (32 - bits); }

void marvin_mix(uint32_t *s0, uint32_t *s1) {
    *s1 ^= *s0;
    *s0 = rotl(*s0, 20);
    *s0 += *s1;
    *s1 = rotl(*s1, 9);
    *s1 ^= *s0;
    *s0 = rotl(*s0, 27);
    *s0 += *s1;
    *s1 = rotl(*s1, 19);
}

uint32_t stored_checksum(const unsigned char *block) { return le32(block + HIVE_BASE_BLOCK_CHECKSUM_OFFSET); }
bool checksum_is_right(const unsigned char *block) {
    return stored_checksum(block) == hive_base_block_checksum(block);
}
void renew_checksum(std::string *image) {
    put32(bytes_of(image) + HIVE_BASE_BLOCK_CHECKSUM_OFFSET, hive_base_block_checksum(bytes_of(*image)));
}
uint32_t field(const std::string &bytes, size_t offset) { return le32(bytes_of(bytes) + offset); }
void set_field(std::string *bytes, size_t offset, uint32_t value) { put32(bytes_of(bytes) + offset, value); }
uint32_t bins_size(const std::string &image) { return field(image, BINS_SIZE_OFFSET); }

void grow(std::string *image, uint64_t size) {
    if (image->size() < size) image->resize(size, '\0');
}

// ---- What the image holds -------------------------------------------------------------------------------

// The bytes of the image that came from the primary file or from a log; the rest is zero-filled growth.
struct HeldBytes {
    uint64_t file_end = 0;                                // the file's bytes (the base block at least)
    uint64_t announced_end = 0;  // 4096 + the bins size of the file's own base block; 0 once a log's replaced it
    std::vector<std::pair<uint64_t, uint64_t>> written;  // [begin, end) copied from logs past file_end
};

void note_written(HeldBytes *held, uint64_t begin, uint64_t end) {
    if (end > held->file_end) held->written.emplace_back(std::max(begin, held->file_end), end);
}

// The first byte of the image that neither the file nor a log supplied.
uint64_t first_unheld_byte(HeldBytes held) {
    std::sort(held.written.begin(), held.written.end());
    uint64_t end = held.file_end;
    for (const auto &run : held.written) {
        if (run.first > end) break;
        end = std::max(end, run.second);
    }
    return end;
}

// Whether a sound bin header stands at `bin_offset` (counted from the first bin) and the bin ends by `limit`.
bool bin_is_sound(const unsigned char *header, uint64_t bin_offset, uint64_t limit, uint32_t *size) {
    *size = le32(header + 8);
    return memcmp(header, "hbin", 4) == 0 && le32(header + 4) == bin_offset && *size >= PAGE_BYTES &&
           *size % PAGE_BYTES == 0 && bin_offset + *size <= limit;
}

// The end (counted from the first bin) of the last sound bin that lies wholly in [from, limit), walking the
// bin headers from `from`; a header that does not check out is passed over 4096 bytes at a time, so one
// damaged bin does not hide the sound ones after it.
uint64_t end_of_whole_bins(const std::string &image, uint64_t from, uint64_t limit) {
    uint64_t end = from;
    for (uint64_t at = from; at + BIN_HEADER_BYTES <= limit;) {
        uint32_t size = 0;
        if (bin_is_sound(bytes_of(image) + HIVE_BASE_BLOCK_BYTES + at, at, limit, &size)) {
            at += size;
            end = at;
        } else {
            at += PAGE_BYTES;
        }
    }
    return end;
}

// Step 5: the bins size no larger than the bins held, the image no longer than the bins unless valid bins
// follow them, and a warning for each disagreement with the file.
void fit_image_to_bins(std::string *image, const HeldBytes &held, HiveRecovery *recovery) {
    const uint64_t bins = bins_size(*image);
    const uint64_t held_end = first_unheld_byte(held);
    if (held_end < HIVE_BASE_BLOCK_BYTES + bins) {
        const uint64_t held_bins = held_end - HIVE_BASE_BLOCK_BYTES;
        const uint64_t whole = end_of_whole_bins(*image, 0, held_bins);
        set_field(image, BINS_SIZE_OFFSET, static_cast<uint32_t>(whole));
        image->resize(HIVE_BASE_BLOCK_BYTES + whole);
        recovery->warnings.push_back("the file is cut short: its base block announces " + number(bins) +
                                     " bytes of hive bins and only " + number(held_bins) +
                                     " are there; the hive is read up to its last whole bin (" + number(whole) +
                                     " bytes of bins)");
        recovery->mended = true;
        recovery->cut_short = true;
        return;
    }
    if (held.announced_end != 0 && held.file_end > held.announced_end) {
        recovery->warnings.push_back("the file holds " + number(held.file_end - held.announced_end) +
                                     " bytes more than the " + number(held.announced_end - HIVE_BASE_BLOCK_BYTES) +
                                     " bytes of hive bins that its base block announces; they are not read");
    }
    if (image->size() > HIVE_BASE_BLOCK_BYTES + bins) {
        const uint64_t past = image->size() - HIVE_BASE_BLOCK_BYTES;
        uint64_t keep = bins;
        uint32_t size = 0;
        while (keep + BIN_HEADER_BYTES <= past &&
               bin_is_sound(bytes_of(*image) + HIVE_BASE_BLOCK_BYTES + keep, keep, past, &size))
            keep += size;
        image->resize(HIVE_BASE_BLOCK_BYTES + keep);
    }
}

// ---- Logs ---------------------------------------------------------------------------------------------------

enum LogFormat { LOG_UNUSABLE, LOG_NEW_FORMAT, LOG_OLD_FORMAT };

struct LogInfo {
    const HiveLog *log = nullptr;
    LogFormat format = LOG_UNUSABLE;
    uint32_t sequence = 0;  // the primary sequence number of the log's base block
    std::string unusable;   // why the log is unusable: "is empty", with the log's path put before it
};

LogInfo classify_log(const HiveLog &log) {
    LogInfo info;
    info.log = &log;
    const unsigned char *block = bytes_of(log.bytes);
    if (log.bytes.empty()) {
        info.unusable = "is empty";
    } else if (log.bytes.size() < HIVE_LOG_BASE_BLOCK_BYTES) {
        info.unusable = "is shorter than its 512-byte base block";
    } else if (memcmp(block, "regf", 4) != 0) {
        info.unusable = "does not begin with \"regf\"";
    } else if (!checksum_is_right(block)) {
        info.unusable = "has a damaged base block (its checksum is wrong)";
    } else {
        const uint32_t type = le32(block + FILE_TYPE_OFFSET);
        info.sequence = le32(block + SEQUENCE_PRIMARY_OFFSET);
        if (type == FILE_TYPE_NEW_LOG) info.format = LOG_NEW_FORMAT;
        else if (type == FILE_TYPE_OLD_LOG || type == FILE_TYPE_OLD_LOG_WINDOWS_2000) info.format = LOG_OLD_FORMAT;
        else info.unusable = "is no transaction log (its file type is " + number(type) + ")";
    }
    return info;
}

// ---- New format ---------------------------------------------------------------------------------------------

struct LogEntry {
    size_t offset = 0;  // in the log
    uint32_t size = 0, flags = 0, sequence = 0, bins_size = 0, page_count = 0;
    uint32_t pages_4096 = 0;  // the bytes of its pages in 4096-byte pages, for the report
};

// What one log adds to the chain: its sound entries in order, and why the chain breaks in it, if it does.
struct ChainPart {
    const LogInfo *info = nullptr;
    std::vector<LogEntry> entries;
    std::string stop_reason;
};

std::string entry_name(const HiveLog &log, uint32_t index, uint32_t sequence) {
    return log.path + ": entry " + number(index) + " (sequence number " + number(sequence) + ")";
}

// Whether a log entry's header stands at `at`: its signature, a size that fits, and its header hash.
bool entry_header_is_sound(const std::string &log, size_t at) {
    const unsigned char *entry = bytes_of(log) + at;
    const uint32_t size = le32(entry + ENTRY_SIZE_OFFSET);
    return memcmp(entry, "HvLE", 4) == 0 && size >= SECTOR_BYTES && size % SECTOR_BYTES == 0 &&
           size <= log.size() - at &&
           hive_marvin32(entry, ENTRY_HASHED_HEADER_BYTES) == le64(entry + ENTRY_HEADER_HASH_OFFSET);
}

// Why the bytes at `at` are not a sound log entry (apart from its number); empty when they are, and then
// *entry describes it. `at` is a multiple of 512 with at least 512 bytes of the log after it.
std::string entry_fault(const std::string &log, size_t at, LogEntry *entry) {
    const unsigned char *bytes = bytes_of(log) + at;
    entry->offset = at;
    entry->size = le32(bytes + ENTRY_SIZE_OFFSET);
    entry->flags = le32(bytes + ENTRY_FLAGS_OFFSET);
    entry->sequence = le32(bytes + ENTRY_SEQUENCE_OFFSET);
    entry->bins_size = le32(bytes + ENTRY_BINS_SIZE_OFFSET);
    entry->page_count = le32(bytes + ENTRY_PAGE_COUNT_OFFSET);
    if (memcmp(bytes, "HvLE", 4) != 0) return "it does not begin with \"HvLE\"";
    if (entry->size < SECTOR_BYTES || entry->size % SECTOR_BYTES != 0)
        return "its size (" + number(entry->size) + " bytes) is not a multiple of 512";
    if (entry->size > log.size() - at)
        return "it runs " + number(entry->size - (log.size() - at)) + " bytes past the end of the log";
    if (hive_marvin32(bytes, ENTRY_HASHED_HEADER_BYTES) != le64(bytes + ENTRY_HEADER_HASH_OFFSET))
        return "the hash of its header does not match";
    if (hive_marvin32(bytes + ENTRY_HEADER_BYTES, entry->size - ENTRY_HEADER_BYTES) !=
        le64(bytes + ENTRY_BODY_HASH_OFFSET))
        return "its hash does not match (the entry is damaged)";
    if (entry->bins_size % PAGE_BYTES != 0)
        return "its bins size (" + number(entry->bins_size) + " bytes) is not a multiple of 4096";
    if (entry->bins_size == 0 || entry->bins_size >= BINS_BYTES_LIMIT)
        return "its bins size (" + number(entry->bins_size) + " bytes) is no hive's size";
    const uint64_t references_end =
        ENTRY_HEADER_BYTES + static_cast<uint64_t>(entry->page_count) * PAGE_REFERENCE_BYTES;
    if (references_end > entry->size)
        return "its " + number(entry->page_count) + " page references do not fit in it";
    uint64_t pages_end = references_end;
    entry->pages_4096 = 0;
    for (uint32_t page = 0; page < entry->page_count; ++page) {
        const unsigned char *reference = bytes + ENTRY_HEADER_BYTES + page * PAGE_REFERENCE_BYTES;
        const uint64_t offset = le32(reference), size = le32(reference + 4);
        if (offset + size > entry->bins_size)
            return "its page " + number(page + 1) + " (" + number(size) + " bytes at offset " + hex(offset) +
                   ") lies outside its bins size of " + number(entry->bins_size) + " bytes";
        pages_end += size;
        if (pages_end > entry->size) return "its pages run past its end";
        entry->pages_4096 += static_cast<uint32_t>((size + PAGE_BYTES - 1) / PAGE_BYTES);
    }
    return "";
}

// Why the chain that should go on at `at` (entry `index` of the log) is broken, or "" when the chain ends
// there quietly: see the top of this file.
std::string broken_chain_after(const HiveLog &log, size_t at, uint32_t index, uint32_t expected) {
    for (size_t later = at; later + SECTOR_BYTES <= log.bytes.size(); later += SECTOR_BYTES) {
        const uint32_t sequence = field(log.bytes, later + ENTRY_SEQUENCE_OFFSET);
        if (sequence < expected || !entry_header_is_sound(log.bytes, later)) continue;
        return log.path + ": entry " + number(index) + " (at offset " + hex(at) +
               ") is not the entry with sequence number " + number(expected) + ", yet a later entry at offset " +
               hex(later) + " carries sequence number " + number(sequence) +
               ": the entries in between are missing or damaged";
    }
    return "";
}

// Walks the entries of a new-format log from `expected` on, checking each whole, and copies nothing.
// With `pass_over_older`, sound entries below `expected` at the log's start are passed over: they repeat
// what the log before it applied.
ChainPart walk_new_log(const LogInfo &info, uint32_t expected, bool pass_over_older) {
    ChainPart part;
    part.info = &info;
    const HiveLog &log = *info.log;
    const std::string &bytes = log.bytes;
    size_t at = HIVE_LOG_BASE_BLOCK_BYTES;
    uint32_t index = 0;
    for (; at + SECTOR_BYTES <= bytes.size(); ++index) {
        const unsigned char *header = bytes_of(bytes) + at;
        const bool signed_entry = memcmp(header, "HvLE", 4) == 0;
        const uint32_t sequence = le32(header + ENTRY_SEQUENCE_OFFSET);
        const uint32_t size = le32(header + ENTRY_SIZE_OFFSET);
        if (signed_entry && sequence < expected) {
            if (!(pass_over_older && part.entries.empty() && entry_header_is_sound(bytes, at))) break;
            at += size;
            continue;
        }
        // A header whose signature alone is damaged still shows the expected number and a size that fits.
        const bool damaged_signature = !signed_entry && sequence == expected && size >= SECTOR_BYTES &&
                                       size % SECTOR_BYTES == 0 && size <= bytes.size() - at;
        if (!signed_entry && !damaged_signature) break;
        LogEntry entry;
        std::string fault = entry_fault(bytes, at, &entry);
        if (fault.empty() && sequence != expected)
            fault = "sequence number " + number(expected) + " was expected there: the entries in between are missing";
        if (!fault.empty()) {
            part.stop_reason = entry_name(log, index + 1, sequence) + ": " + fault;
            return part;
        }
        part.entries.push_back(entry);
        ++expected;
        at += entry.size;
    }
    part.stop_reason = broken_chain_after(log, at, index + 1, expected);
    return part;
}

void apply_entries(std::string *image, const ChainPart &part, HeldBytes *held, HiveRecovery *recovery) {
    const std::string &log = part.info->log->bytes;
    HiveRecovery::LogUse use;
    use.path = part.info->log->path;
    for (const LogEntry &entry : part.entries) {
        grow(image, HIVE_BASE_BLOCK_BYTES + static_cast<uint64_t>(entry.bins_size));
        const unsigned char *references = bytes_of(log) + entry.offset + ENTRY_HEADER_BYTES;
        const unsigned char *page = references + static_cast<size_t>(entry.page_count) * PAGE_REFERENCE_BYTES;
        for (uint32_t i = 0; i < entry.page_count; ++i) {
            const uint64_t to = HIVE_BASE_BLOCK_BYTES + le32(references + i * PAGE_REFERENCE_BYTES);
            const uint32_t size = le32(references + i * PAGE_REFERENCE_BYTES + 4);
            memcpy(bytes_of(image) + to, page, size);
            note_written(held, to, to + size);
            page += size;
        }
        unsigned char *flags = bytes_of(image) + FLAGS_OFFSET;
        *flags = static_cast<unsigned char>((*flags & ~1u) | (entry.flags & 1u));
        set_field(image, SEQUENCE_PRIMARY_OFFSET, entry.sequence);
        set_field(image, SEQUENCE_SECONDARY_OFFSET, entry.sequence);
        set_field(image, BINS_SIZE_OFFSET, entry.bins_size);
        ++use.entries;
        use.pages += entry.pages_4096;
    }
    if (use.entries > 0) recovery->applied.push_back(use);
}

// Grows the image once to the largest bins size the parts will give it, so that applying copies it no more.
void reserve_for(std::string *image, const std::vector<ChainPart> &parts) {
    uint64_t largest = image->size();
    for (const ChainPart &part : parts)
        for (const LogEntry &entry : part.entries)
            largest = std::max(largest, HIVE_BASE_BLOCK_BYTES + static_cast<uint64_t>(entry.bins_size));
    image->reserve(largest);
}

// ---- Old format ---------------------------------------------------------------------------------------------

struct OldLog {
    const LogInfo *info = nullptr;
    uint32_t bins_size = 0;
    size_t bitmap_at = 0;
    uint64_t page_bits = 0;  // one per 512 bytes of bins
    size_t pages_at = 0;     // the first dirty page in the log
};

// Why an old-format log does not apply to a primary last written at `primary_time` (unchecked when
// `check_time` is false); empty when it does, and then *old describes it.
std::string old_log_fault(const LogInfo &info, bool check_time, uint64_t primary_time, OldLog *old) {
    const std::string &bytes = info.log->bytes;
    const unsigned char *block = bytes_of(bytes);
    old->info = &info;
    if (le32(block + SEQUENCE_PRIMARY_OFFSET) != le32(block + SEQUENCE_SECONDARY_OFFSET))
        return "was not written to its end (its sequence numbers differ)";
    if (check_time && le64(block + LAST_WRITTEN_OFFSET) != primary_time)
        return "was written at another time than the hive";
    old->bins_size = le32(block + BINS_SIZE_OFFSET);
    if (old->bins_size == 0 || old->bins_size % PAGE_BYTES != 0 || old->bins_size >= BINS_BYTES_LIMIT)
        return "has a bins size (" + number(old->bins_size) + " bytes) that is not a multiple of 4096";
    old->bitmap_at = HIVE_LOG_BASE_BLOCK_BYTES + DIRT_SIGNATURE_BYTES;
    old->page_bits = old->bins_size / SECTOR_BYTES;
    const uint64_t bitmap_end = old->bitmap_at + (old->page_bits + 7) / 8;
    old->pages_at = static_cast<size_t>((bitmap_end + SECTOR_BYTES - 1) / SECTOR_BYTES * SECTOR_BYTES);
    if (bytes.size() < HIVE_LOG_BASE_BLOCK_BYTES + DIRT_SIGNATURE_BYTES ||
        memcmp(block + HIVE_LOG_BASE_BLOCK_BYTES, "DIRT", 4) != 0)
        return "has no map of dirty pages (\"DIRT\")";
    if (bytes.size() < old->pages_at) return "is cut short inside its map of dirty pages";
    return "";
}

bool page_is_dirty(const std::string &log, const OldLog &old, uint64_t page) {
    return (static_cast<unsigned char>(log[old.bitmap_at + page / 8]) >> (page % 8)) & 1;
}

uint64_t next_dirty_page(const std::string &log, const OldLog &old, uint64_t from) {
    for (uint64_t page = from; page < old.page_bits; ++page) {
        if (page % 8 == 0 && log[old.bitmap_at + page / 8] == 0) {
            page += 7;
            continue;
        }
        if (page_is_dirty(log, old, page)) return page;
    }
    return old.page_bits;
}

// Applies the dirty pages of an old-format log bin by bin: the bins are walked from the first, each header
// read from the log where its page is dirty and from the image elsewhere, and all the dirty pages of a bin
// are copied together once its header checks out. Returns why the replay stopped, or "" when every dirty
// page was applied. *applied_end is the end (from the first bin) of the last bin applied.
std::string replay_old_log(std::string *image, const OldLog &old, HeldBytes *held, uint32_t *pages,
                           uint64_t *applied_end) {
    const std::string &log = old.info->log->bytes;
    const std::string &path = old.info->log->path;
    uint64_t used = 0;  // dirty pages before the bin being read, i.e. its first page's place in the log
    uint64_t bin = 0;
    for (uint64_t dirty = next_dirty_page(log, old, 0); dirty < old.page_bits;
         dirty = next_dirty_page(log, old, bin / SECTOR_BYTES)) {
        uint32_t size = 0;
        for (;;) {  // to the bin that holds page `dirty`
            const unsigned char *header = nullptr;
            if (dirty == bin / SECTOR_BYTES) {
                if (old.pages_at + (used + 1) * SECTOR_BYTES > log.size())
                    return path + ": the log is cut short at the dirty page at offset " + hex(bin) + " of the bins";
                header = bytes_of(log) + old.pages_at + used * SECTOR_BYTES;
            } else if (HIVE_BASE_BLOCK_BYTES + bin + BIN_HEADER_BYTES <= image->size()) {
                header = bytes_of(*image) + HIVE_BASE_BLOCK_BYTES + bin;
            }
            if (!header || !bin_is_sound(header, bin, old.bins_size, &size))
                return path + ": the bin at offset " + hex(bin) +
                       " does not check out (its header is no \"hbin\" at its place with a size that fits), so its "
                       "pages and those after it are not applied";
            if (dirty * SECTOR_BYTES < bin + size) break;
            bin += size;
        }
        uint64_t count = 0;
        for (uint64_t page = dirty; page < (bin + size) / SECTOR_BYTES; ++page) count += page_is_dirty(log, old, page);
        if (old.pages_at + (used + count) * SECTOR_BYTES > log.size())
            return path + ": the log is cut short inside the pages of the bin at offset " + hex(bin);
        grow(image, HIVE_BASE_BLOCK_BYTES + bin + size);
        const unsigned char *from = bytes_of(log) + old.pages_at + used * SECTOR_BYTES;
        for (uint64_t page = dirty; page < (bin + size) / SECTOR_BYTES; ++page) {
            if (!page_is_dirty(log, old, page)) continue;
            const uint64_t to = HIVE_BASE_BLOCK_BYTES + page * SECTOR_BYTES;
            memcpy(bytes_of(image) + to, from, SECTOR_BYTES);
            note_written(held, to, to + SECTOR_BYTES);
            from += SECTOR_BYTES;
        }
        used += count;
        *pages += static_cast<uint32_t>(count);
        bin += size;
        *applied_end = bin;
    }
    return "";
}

// Applies an old-format log and gives the image its base block's numbers: the log's sequence number, and
// its bins size where every page was applied.
void apply_old_log(std::string *image, const OldLog &old, HeldBytes *held, HiveRecovery *recovery) {
    const uint32_t sequence = field(old.info->log->bytes, SEQUENCE_PRIMARY_OFFSET);
    HiveRecovery::LogUse use;
    use.path = old.info->log->path;
    use.entries = 1;
    uint64_t applied_end = 0;
    image->reserve(std::max<uint64_t>(image->size(), HIVE_BASE_BLOCK_BYTES + static_cast<uint64_t>(old.bins_size)));
    const std::string stop = replay_old_log(image, old, held, &use.pages, &applied_end);
    const uint32_t bins = stop.empty() ? old.bins_size
                                       : static_cast<uint32_t>(std::max<uint64_t>(bins_size(*image), applied_end));
    grow(image, HIVE_BASE_BLOCK_BYTES + static_cast<uint64_t>(bins));
    set_field(image, BINS_SIZE_OFFSET, bins);
    set_field(image, SEQUENCE_PRIMARY_OFFSET, sequence);
    set_field(image, SEQUENCE_SECONDARY_OFFSET, sequence);
    recovery->applied.push_back(use);
    recovery->state = stop.empty() ? HIVE_RECOVERY_REPLAYED : HIVE_RECOVERY_STOPPED;
    recovery->stop_reason = stop;
}

// ---- The replay ---------------------------------------------------------------------------------------------

void set_outcome(const std::vector<ChainPart> &parts, HiveRecovery *recovery) {
    for (const ChainPart &part : parts) {
        if (part.stop_reason.empty()) continue;
        recovery->state = HIVE_RECOVERY_STOPPED;
        recovery->stop_reason = part.stop_reason;
        return;
    }
    recovery->state = recovery->applied.empty() ? HIVE_RECOVERY_NO_LOGS : HIVE_RECOVERY_REPLAYED;
}

// The new-format chain over the logs that are not older than the primary, lower base-block number first.
// Returns the parts walked; *unused gets a phrase for each log that gave nothing.
std::vector<ChainPart> walk_chain(const std::vector<LogInfo> &infos, uint32_t primary_secondary,
                                  std::vector<std::string> *unused) {
    std::vector<const LogInfo *> order;
    for (const LogInfo &info : infos) {
        if (info.format != LOG_NEW_FORMAT) continue;
        if (info.sequence < primary_secondary) {
            unused->push_back(info.log->path + " is older than the hive (its sequence number " +
                              number(info.sequence) + " is below the hive's " + number(primary_secondary) + ")");
            continue;
        }
        order.push_back(&info);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const LogInfo *a, const LogInfo *b) { return a->sequence < b->sequence; });
    std::vector<ChainPart> parts;
    bool started = false;
    uint32_t expected = 0;
    for (const LogInfo *info : order) {
        parts.push_back(walk_new_log(*info, started ? expected : info->sequence, started));
        const ChainPart &part = parts.back();
        if (!part.entries.empty()) {
            started = true;
            expected = part.entries.back().sequence + 1;
        } else if (part.stop_reason.empty()) {
            const std::string none = started ? " holds no entry after sequence number " + number(expected - 1)
                                             : " holds no log entry";
            unused->push_back(info->log->path + none);
        }
        if (!part.stop_reason.empty()) break;
    }
    return parts;
}

std::string joined_reasons(const std::vector<std::string> &reasons, const std::vector<LogInfo> &infos) {
    std::vector<std::string> all;
    for (const LogInfo &info : infos)
        if (info.format == LOG_UNUSABLE) all.push_back(info.log->path + " " + info.unusable);
    all.insert(all.end(), reasons.begin(), reasons.end());
    if (all.empty()) return "no transaction log was found";
    std::string text = "no transaction log applies: ";
    for (size_t i = 0; i < all.size(); ++i) text += (i ? "; " : "") + all[i];
    return text;
}

// Step 3 and 4 for a primary whose base block is sound.
void replay_logs(std::string *image, const std::vector<LogInfo> &infos, HeldBytes *held, HiveRecovery *recovery) {
    std::vector<std::string> unused;
    const std::vector<ChainPart> parts = walk_chain(infos, field(*image, SEQUENCE_SECONDARY_OFFSET), &unused);
    reserve_for(image, parts);
    for (const ChainPart &part : parts) apply_entries(image, part, held, recovery);
    set_outcome(parts, recovery);
    if (recovery->state != HIVE_RECOVERY_NO_LOGS) return;
    const uint64_t primary_time = le64(bytes_of(*image) + LAST_WRITTEN_OFFSET);
    for (const LogInfo &info : infos) {
        if (info.format != LOG_OLD_FORMAT) continue;
        OldLog old;
        const std::string fault = old_log_fault(info, true, primary_time, &old);
        if (fault.empty()) return apply_old_log(image, old, held, recovery);
        unused.push_back(info.log->path + " " + fault);
    }
    recovery->stop_reason = joined_reasons(unused, infos);
}

// Puts a log's copy of the base block in place of the primary's damaged one, keeping the rest of the
// primary's 4096 bytes (or zeros where the file is shorter).
void take_base_block(std::string *image, const HiveLog &log) {
    grow(image, HIVE_BASE_BLOCK_BYTES);
    memcpy(bytes_of(image), log.bytes.data(), HIVE_LOG_BASE_BLOCK_BYTES);
    set_field(image, FILE_TYPE_OFFSET, FILE_TYPE_PRIMARY);
}

// Step 1 with a damaged base block and logs to use: the new-format log whose sound entries reach the highest
// number, else the first valid old-format log, gives the base block and is replayed alone. Returns false,
// with *unused filled, when no log can.
bool replay_from_log_with_newest_entries(std::string *image, const std::vector<LogInfo> &infos, HeldBytes *held,
                                         HiveRecovery *recovery, std::vector<std::string> *unused) {
    std::vector<ChainPart> parts;
    for (const LogInfo &info : infos) {
        if (info.format != LOG_NEW_FORMAT) continue;
        parts.push_back(walk_new_log(info, info.sequence, false));
        if (parts.back().entries.empty()) {
            unused->push_back(info.log->path + (parts.back().stop_reason.empty()
                                                    ? " holds no log entry"
                                                    : " holds no sound log entry"));
            parts.pop_back();
        }
    }
    if (!parts.empty()) {
        const auto newest = std::max_element(parts.begin(), parts.end(), [](const ChainPart &a, const ChainPart &b) {
            return a.entries.back().sequence < b.entries.back().sequence;
        });
        const std::vector<ChainPart> chosen = {*newest};
        take_base_block(image, *newest->info->log);
        reserve_for(image, chosen);
        apply_entries(image, chosen[0], held, recovery);
        set_outcome(chosen, recovery);
        return true;
    }
    for (const LogInfo &info : infos) {
        if (info.format != LOG_OLD_FORMAT) continue;
        OldLog old;
        const std::string fault = old_log_fault(info, false, 0, &old);
        if (!fault.empty()) {
            unused->push_back(info.log->path + " " + fault);
            continue;
        }
        take_base_block(image, *info.log);
        apply_old_log(image, old, held, recovery);
        return true;
    }
    return false;
}

std::string damage_of(const std::string &image) {
    if (image.size() < HIVE_BASE_BLOCK_BYTES)
        return "the file is shorter than a hive's 4096-byte base block (it has " + number(image.size()) + " bytes)";
    return "the base block's checksum is wrong (" + hex32(stored_checksum(bytes_of(image))) + " stored, " +
           hex32(hive_base_block_checksum(bytes_of(image))) + " computed)";
}

}  // namespace

uint32_t hive_base_block_checksum(const unsigned char *block) {
    uint32_t checksum = 0;
    for (size_t at = 0; at < HIVE_BASE_BLOCK_CHECKSUM_OFFSET; at += 4) checksum ^= le32(block + at);
    if (checksum == 0xFFFFFFFFu) return 0xFFFFFFFEu;
    if (checksum == 0) return 1;
    return checksum;
}

uint64_t hive_marvin32(const unsigned char *data, size_t size) {
    uint32_t s0 = 0x7A4E55C5u, s1 = 0x82EF4D88u;
    for (size_t at = 0; at + 4 <= size; at += 4) {
        s0 += le32(data + at);
        marvin_mix(&s0, &s1);
    }
    s0 += 0x80;
    marvin_mix(&s0, &s1);
    marvin_mix(&s0, &s1);
    return static_cast<uint64_t>(s1) << 32 | s0;
}

bool hive_recover(std::string *image, const std::vector<HiveLog> &logs, bool use_logs, HiveRecovery *recovery,
                  std::string *reason) {
    *recovery = HiveRecovery();
    if (image->size() < 4 || memcmp(image->data(), "regf", 4) != 0) {
        *reason = "not a hive file (it does not begin with \"regf\")";
        return false;
    }
    HeldBytes held;
    held.file_end = std::max<uint64_t>(image->size(), HIVE_BASE_BLOCK_BYTES);
    const bool damaged = image->size() < HIVE_BASE_BLOCK_BYTES || !checksum_is_right(bytes_of(*image));
    if (image->size() >= HIVE_BASE_BLOCK_BYTES) held.announced_end = HIVE_BASE_BLOCK_BYTES + bins_size(*image);
    if (!damaged && field(*image, SEQUENCE_PRIMARY_OFFSET) == field(*image, SEQUENCE_SECONDARY_OFFSET)) {
        recovery->state = HIVE_RECOVERY_CLEAN;
        fit_image_to_bins(image, held, recovery);
        renew_checksum(image);
        return true;
    }
    std::vector<LogInfo> infos;
    if (use_logs)
        for (const HiveLog &log : logs) infos.push_back(classify_log(log));
    recovery->state = use_logs ? HIVE_RECOVERY_NO_LOGS : HIVE_RECOVERY_LOGS_UNUSED;
    if (!damaged) {
        if (use_logs) replay_logs(image, infos, &held, recovery);
    } else {
        const std::string damage = damage_of(*image);
        std::vector<std::string> unused;
        if (use_logs && replay_from_log_with_newest_entries(image, infos, &held, recovery, &unused)) {
            recovery->base_block_from_log = true;
            held.announced_end = 0;
            recovery->warnings.push_back(damage + "; the base block is taken from " + recovery->applied[0].path);
        } else if (image->size() < HIVE_BASE_BLOCK_BYTES) {
            *reason = damage + (use_logs ? ", and no transaction log holds a base block to replace it" : "");
            return false;
        } else {
            const std::string no_copy = use_logs ? ", and no transaction log holds a sound copy of it" : "";
            recovery->warnings.push_back(damage + no_copy + "; the hive is read as it is");
            recovery->mended = true;
            if (use_logs) recovery->stop_reason = joined_reasons(unused, infos);
        }
    }
    fit_image_to_bins(image, held, recovery);
    renew_checksum(image);
    return true;
}
