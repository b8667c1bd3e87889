// Where each value of a .reg file stands: the index of byte ranges that the writer splices changes into.
//
// The index is the merge that the loader makes, of places instead of data: a key's entry comes with its
// first live section, a later "name"= line of a name moves it, a "name"=- line marks it gone, and a [-key]
// line drops the key and its subtree. The lines are read with the format's grammar (format/reg_grammar.h),
// in one of two ways:
//  - every line checked: for a file that someone else may have changed, and that must be refused when it
//    is broken (with the loader's reason and line);
//  - data passed over, for a file that the loader has just checked: only what the index needs is read
//    (section lines, a value line's name, its "=-" and where its lines end), at a fraction of the cost.
// The tests compare both with the index that tests/oracle builds from the event parser.
// Both are one pass, O(file size). The index holds 48 to 96 bytes per value (a 24-byte slot of its
// open-addressing table, at most half full, the place packed: RegFileValueSlot) and, per key, about 60
// bytes and the last part of its path (keep_last_parts; while it is built, the whole path of each section);
// no data and no names (see RegFileValueId).
//
// Threads (for a large file): the file is cut at section lines (reg_next_section_start), as the loader cuts
// it, so that each part reads as it would within the whole file (a hex list that runs on past its part
// sends the file to one part). Each thread gathers its part's sections and values in file order
// (ScannedPart); the parts are then joined in file order. A file with [-key] lines is joined by one thread
// through IndexBuilder. Any other file only adds, so its tables, each sized once, are filled by threads
// that own every n-th stretch of slots (see STRETCH_SLOTS): first the keys by their paths, numbered in the
// order of their first sections (file_keys, make_keys), then the values (join_values). The result is the
// one thread's, key for key and value for value, though keys may be numbered otherwise and values lie in
// other slots; the tests compare it with the oracle's on generated files cut into many small parts.
// Joining costs O(sections + values) spread over the threads, and a random access to each table per entry.
#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "format/reg_grammar.h"
#include "platform/posix/reg_file/file_mapping.h"
#include "platform/posix/reg_file/reg_file.h"
#include "platform/posix/registry_seam.h"
#include "platform/posix/tree/registry_tree.h"

static_assert(sizeof(RegFileValueSlot) == 24 && sizeof(RegFileKeySpot) == 48, "the index's records stay packed");

namespace {

char upper_byte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// FNV-1a over the upper-cased bytes, then a final mix: reg_file_name_hash, fed byte by byte.
struct NameHasher {
    uint64_t hash = 0xCBF29CE484222325ull;
    void add(char c) { hash = (hash ^ static_cast<unsigned char>(upper_byte(c))) * 0x100000001B3ull; }
    uint64_t finish() const {
        const uint64_t mixed = hash ^ (hash >> 31);
        return mixed * 0x7FB5D329728EA185ull;
    }
};

size_t first_slot(uint64_t hash, size_t slots) { return static_cast<size_t>(hash ^ (hash >> 29)) & (slots - 1); }

uint64_t path_hash(std::string_view path) { return std::hash<std::string_view>()(path) * 0x9E3779B97F4A7C15ull; }

uint64_t value_hash(RegFileValueId id) { return id.name_hash ^ (static_cast<uint64_t>(id.key) * 0xC2B2AE3D27D4EB4Full); }

// While the index is built, key_paths holds each key's whole path; once it is built, only the last part
// of it (keep_last_parts), the rest being its parent's.
std::string_view built_path(const RegFileIndex &index, uint32_t key) {
    return std::string_view(index.key_paths.data() + index.keys[key].path_offset, index.keys[key].path_length);
}

// True when key `key` of a built index has the path `path`: its last part ends it, and its parent has the
// rest.
bool key_path_is(const RegFileIndex &index, uint32_t key, std::string_view path) {
    for (;;) {
        const std::string_view part = built_path(index, key);
        if (path.size() < part.size() || path.compare(path.size() - part.size(), part.size(), part) != 0) return false;
        const uint32_t parent = index.keys[key].parent;
        if (parent == REG_FILE_NO_KEY) return path.size() == part.size();
        if (path.size() == part.size() || path[path.size() - part.size() - 1] != '\\') return false;
        path.remove_suffix(part.size() + 1);
        key = parent;
    }
}

// The key at `path`, live or not, or REG_FILE_NO_KEY; `built`: the index holds last parts of paths.
uint32_t find_any_key(const RegFileIndex &index, std::string_view path, uint64_t hash, bool built = false) {
    if (index.key_slots.empty()) return REG_FILE_NO_KEY;
    for (size_t at = first_slot(hash, index.key_slots.size());; at = (at + 1) & (index.key_slots.size() - 1)) {
        const uint32_t entry = index.key_slots[at];
        if (entry == 0) return REG_FILE_NO_KEY;
        if (index.keys[entry - 1].path_hash != hash) continue;
        if (built ? key_path_is(index, entry - 1, path) : built_path(index, entry - 1) == path) return entry - 1;
    }
}

void place_key(RegFileIndex *index, uint32_t key) {
    size_t at = first_slot(index->keys[key].path_hash, index->key_slots.size());
    while (index->key_slots[at] != 0) at = (at + 1) & (index->key_slots.size() - 1);
    index->key_slots[at] = key + 1;
}

// Adds the key at `path` (not there yet) below `parent`, not live.
uint32_t add_key(RegFileIndex *index, std::string_view path, uint64_t hash, uint32_t parent) {
    const uint32_t id = static_cast<uint32_t>(index->keys.size());
    RegFileKeySpot key;
    key.parent = parent;
    key.path_hash = hash;
    key.path_offset = index->key_paths.size();
    key.path_length = static_cast<uint32_t>(path.size());
    index->key_paths.insert(index->key_paths.end(), path.begin(), path.end());
    if (parent != REG_FILE_NO_KEY) {
        key.next_sibling = index->keys[parent].first_child;
        index->keys[parent].first_child = id;
    }
    index->keys.push_back(key);
    if (index->keys.size() * 2 > index->key_slots.size()) {
        index->key_slots.assign(std::max<size_t>(1024, index->key_slots.size() * 2), 0);
        for (uint32_t each = 0; each < index->keys.size(); ++each) place_key(index, each);
    } else {
        place_key(index, id);
    }
    return id;
}

// The entry of the key at `path`, made (with the entries above it) when missing.
uint32_t ensure_key(RegFileIndex *index, std::string_view path) {
    const uint64_t hash = path_hash(path);
    const uint32_t found = find_any_key(*index, path, hash);
    if (found != REG_FILE_NO_KEY) return found;
    const size_t slash = path.rfind('\\');
    const uint32_t parent =
        slash == std::string_view::npos ? REG_FILE_NO_KEY : ensure_key(index, path.substr(0, slash));
    return add_key(index, path, hash, parent);
}

// Files the scanned sections and values into the index, in file order (a file with [-key] lines).
struct IndexBuilder {
    RegFileIndex *index;
    uint32_t current = REG_FILE_NO_KEY;  // the key of the live section the lines fall in

    void section_at(std::string_view path, size_t line_end) {
        current = ensure_key(index, path);
        index->keys[current].live = true;
        index->keys[current].section_end = line_end;
    }
    // The key and its subtree go: none of them is live, and the values filed so far are gone with them.
    void delete_at(std::string_view path) {
        current = REG_FILE_NO_KEY;
        const uint32_t found = find_any_key(*index, path, path_hash(path));
        if (found == REG_FILE_NO_KEY) return;
        std::vector<uint32_t> stack = {found};
        while (!stack.empty()) {
            RegFileKeySpot &gone = index->keys[stack.back()];
            stack.pop_back();
            gone.live = false;
            ++gone.generation;
            for (uint32_t child = gone.first_child; child != REG_FILE_NO_KEY; child = index->keys[child].next_sibling)
                stack.push_back(child);
        }
    }
    void value_hashed(uint64_t name_hash, bool live, size_t begin, size_t end) {
        if (current == REG_FILE_NO_KEY) return;
        RegFileKeySpot &key = index->keys[current];
        key.section_end = end;
        RegFileValueSpot spot;
        spot.live = live;
        spot.generation = key.generation;
        spot.begin = begin;
        spot.end = end;
        reg_file_set_value(index, RegFileValueId{current, name_hash}, spot);
    }
};

// What the scan of one part of a file found, in file order: its live sections and [-key] lines, each live
// section with its values (those of [first_value, the next section's first_value)). Values outside a live
// section, and sections under roots this layer does not serve, leave nothing, as they add nothing to the
// index.
struct ScannedSection {
    bool deletion;         // a [-key] line
    uint32_t path_length;
    size_t path_offset;    // in ScannedPart::paths: the path as reg_file_key_spot_path makes it
    uint64_t path_hash;
    size_t line_end;       // byte just after the section line
    size_t end;            // byte just after its last value's lines, or line_end
    size_t first_value;
};

struct ScannedValue {
    uint64_t name_hash;
    size_t begin, end;
    bool live;
};

struct ScannedPart {
    size_t begin = 0, end = 0;  // units
    uint32_t lines = 0;         // lines read
    bool failed = false;        // a syntax error (`refusal`, its line within the part), or crossed_end
    bool crossed_end = false;   // hex data went on past the part: the file is scanned again as one part
    RegRefusal refusal;
    std::string paths;
    std::vector<ScannedSection> sections;
    std::vector<ScannedValue> values;
    bool deletes_keys = false;
};

// The end of the values of section number `section` of the part.
size_t end_of_values(const ScannedPart &part, size_t section) {
    return section + 1 < part.sections.size() ? part.sections[section + 1].first_value : part.values.size();
}

const size_t RELEASE_STRETCH_BYTES = size_t{2} << 20;

// Files what the grammar hands on of one part into its ScannedPart: sections with their paths as
// reg_file_key_spot_path makes them, values with their names' hashes and their places as byte offsets.
template <typename Unit>
struct ScanSink {
    const char *base;  // the file's first byte
    ScannedPart *part;
    bool in_live_section = false;
    std::string path_;  // kept to spare an allocation per line
    std::string name_;
    const char *read_to = nullptr;  // what lies before this has been read, and its pages may go

    size_t offset(const Unit *at) const { return static_cast<size_t>(reinterpret_cast<const char *>(at) - base); }

    // A mapped file's pages go once the scan has passed them, a stretch at a time (file_mapping_release), so
    // that the scan of a file holds no more of it mapped than the stretches its threads are reading.
    void passed(const char *at) {
        if (static_cast<size_t>(at - read_to) < RELEASE_STRETCH_BYTES) return;
        file_mapping_release(read_to, static_cast<size_t>(at - read_to));
        read_to = at;
    }

    void section(const RegSection<Unit> &parsed) {
        passed(reinterpret_cast<const char *>(parsed.begin));
        in_live_section = false;
        if (parsed.kind == REG_SECTION_UNKNOWN_ROOT) return;
        const bool deletion = parsed.kind == REG_SECTION_DELETE_KEY;
        path_ = std::to_string(tree_root_of(*parsed.root));
        bool parts = false;
        for (const Unit *at = parsed.text.begin; at < parsed.text.end;) {
            const Unit *stop = at;
            while (stop < parsed.text.end && *stop != '\\') ++stop;
            if (stop > at) {
                path_ += '\\';
                const size_t start = path_.size();
                path_.resize(start + static_cast<size_t>(stop - at) * 3);
                char *end = reg_decode_text(RegSpan<Unit>{at, stop}, false, &path_[start]);
                path_.resize(static_cast<size_t>(end - path_.data()));
                for (size_t i = start; i < path_.size(); ++i) path_[i] = upper_byte(path_[i]);
                parts = true;
            }
            at = stop + 1;
        }
        if (deletion && !parts) return;  // a whole root is not deleted
        ScannedSection scanned;
        scanned.deletion = deletion;
        scanned.path_length = static_cast<uint32_t>(path_.size());
        scanned.path_offset = part->paths.size();
        scanned.path_hash = path_hash(path_);
        scanned.line_end = scanned.end = offset(parsed.end);
        scanned.first_value = part->values.size();
        part->paths += path_;
        part->sections.push_back(scanned);
        part->deletes_keys = part->deletes_keys || deletion;
        in_live_section = !deletion;
    }

    bool keeps_hex_bytes(uint32_t) const { return false; }

    void value(const RegValue<Unit> &parsed) {
        if (!in_live_section) return;
        NameHasher hasher;
        if (sizeof(Unit) == 1) {
            // Bytes hash as they are once their escapes are resolved.
            const Unit *end = parsed.name.end;
            for (const Unit *at = parsed.name.begin; at < end; ++at) {
                if (*at == '\\' && at + 1 < end && (at[1] == '\\' || at[1] == '"')) ++at;
                hasher.add(static_cast<char>(*at));
            }
        } else {
            name_.resize(parsed.name.size() * 3);
            const char *end = reg_decode_text(parsed.name, true, name_.empty() ? nullptr : &name_[0]);
            for (const char *c = name_.data(); c < end; ++c) hasher.add(*c);
        }
        const size_t stop = offset(parsed.end);
        part->values.push_back(ScannedValue{hasher.finish(), offset(parsed.begin), stop, parsed.form != REG_DATA_DELETE});
        part->sections.back().end = stop;
    }
};

template <typename Unit>
void scan_part(const char *base, const Unit *units, size_t count, bool check, ScannedPart *part) {
    const size_t bytes = (part->end - part->begin) * sizeof(Unit);
    part->sections.reserve(bytes / 512);
    part->values.reserve(bytes / 256);
    part->paths.reserve(bytes / 8);
    ScanSink<Unit> sink{base, part, false, {}, {}, reinterpret_cast<const char *>(units + part->begin)};
    RegBodyParser<Unit, ScanSink<Unit>> parser(units + part->begin, units + part->end, sink);
    parser.ends_file = part->end == count;
    parser.check_data = check;
    part->failed = !parser.run();
    const char *part_end = reinterpret_cast<const char *>(units + part->end);
    file_mapping_release(sink.read_to, static_cast<size_t>(part_end - sink.read_to));
    part->lines = parser.lines;
    part->crossed_end = parser.crossed_end;
    part->refusal = std::move(parser.refusal);
}

// Splits the body, units [body, count), into parts for the threads (one part for a small file, or when
// `one_part`), at section lines.
template <typename Unit>
std::vector<ScannedPart> split_into_parts(const Unit *units, size_t body, size_t count, bool one_part) {
    const size_t bytes = (count - body) * sizeof(Unit);
    const size_t chunk = std::max<size_t>(reg_file_load_tuning.min_chunk_bytes, 1);
    unsigned threads = reg_file_load_tuning.max_threads ? reg_file_load_tuning.max_threads : usable_processors();
    threads = static_cast<unsigned>(std::min<size_t>({threads, std::max<size_t>(1, bytes / chunk), 64}));
    if (one_part) threads = 1;
    std::vector<ScannedPart> parts;
    size_t begin = body;
    for (unsigned i = 1; i <= threads && begin < count; ++i) {
        const size_t end =
            i == threads ? count : reg_next_section_start(units, std::max(begin, body + (count - body) / threads * i), count);
        if (end <= begin) continue;
        parts.emplace_back();
        parts.back().begin = begin;
        parts.back().end = end;
        begin = end;
    }
    if (parts.empty()) {
        parts.emplace_back();
        parts.back().begin = parts.back().end = count;
    }
    return parts;
}

// Files the parts into the index in file order, section by section and value by value: for a file with
// [-key] lines, whose effect depends on everything before them.
void join_in_order(const std::vector<ScannedPart> &parts, RegFileIndex *index) {
    IndexBuilder builder{index};
    for (const ScannedPart &part : parts) {
        for (size_t s = 0; s < part.sections.size(); ++s) {
            const ScannedSection &section = part.sections[s];
            const std::string_view path = std::string_view(part.paths).substr(section.path_offset, section.path_length);
            if (section.deletion) {
                builder.delete_at(path);
                continue;
            }
            builder.section_at(path, section.line_end);
            const size_t values_end = end_of_values(part, s);
            for (size_t v = section.first_value; v < values_end; ++v) {
                const ScannedValue &value = part.values[v];
                builder.value_hashed(value.name_hash, value.live, value.begin, value.end);
            }
        }
    }
}

size_t power_of_two_at_least(size_t count) {
    size_t size = 1024;
    while (size < count) size *= 2;
    return size;
}

// The key and value tables are filled by threads in stretches of this many slots, stretch i by thread
// i % threads: a probe that would run into the next stretch waits, and the waiting ones are filed by one
// thread after all others. All entries of one key (or value) begin their probe at the same slot, so they
// are filed in file order, by one thread or all after the threads.
const size_t STRETCH_SLOTS = 256;

// A section of the parts, in file order across them.
struct SectionRef {
    uint64_t hash;
    size_t path_offset;  // in the index's key_paths
    uint32_t path_length;
    size_t end;
};

template <typename T>
using UnsetVector = std::vector<T, UnsetAllocator<T>>;

// The sections of the parts filed into the key table by their paths (file_keys), before the keys are made
// (make_keys): a key's entry in the table is its first section's number + 1 until then.
struct KeyFiling {
    unsigned threads = 1;
    UnsetVector<SectionRef> refs;
    UnsetVector<uint32_t> first_of;  // of each section: the first section of its path
    UnsetVector<uint32_t> last_of;   // of each first section: the last section of its path
    std::vector<uint32_t> key_of;    // of each section: its key, numbered in the order of first sections
    uint32_t named = 0;              // keys that a section names
};

size_t section_count(const std::vector<ScannedPart> &parts) {
    size_t sections = 0;
    for (const ScannedPart &part : parts) sections += part.sections.size();
    return sections;
}

// Runs work(from, to) on `threads` threads for ranges that share [0, count) between them.
void share_range(size_t count, unsigned threads, const std::function<void(size_t, size_t)> &work) {
    reg_file_run_in_threads(threads, [&](size_t i) { work(count * i / threads, count * (i + 1) / threads); });
}

// Files the keys of the parts' sections, the first step of join_in_order's work without deletions: every
// section's path is moved into key_paths from its part (a key's path is that of its first section),
// and the sections are filed into the key table by the path's hash, each new path taking the slot for its
// first section; the keys are numbered in the order of their first sections. On threads but the numbering.
KeyFiling file_keys(std::vector<ScannedPart> &parts, unsigned threads, RegFileIndex *index) {
    KeyFiling filing;
    std::vector<size_t> first_section(parts.size() + 1, 0), first_byte(parts.size() + 1, 0);
    for (size_t p = 0; p < parts.size(); ++p) {
        first_section[p + 1] = first_section[p] + parts[p].sections.size();
        first_byte[p + 1] = first_byte[p] + parts[p].paths.size();
    }
    const size_t sections = first_section.back();
    index->key_slots.assign(power_of_two_at_least(2 * (sections + 1)), 0);
    const size_t slots = index->key_slots.size();
    threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, slots / STRETCH_SLOTS)));
    filing.threads = threads;
    // Room for the keys above them that no section names, which are added after.
    index->key_paths.reserve(first_byte.back() + first_byte.back() / 4 + 4096);
    index->key_paths.resize(first_byte.back());
    filing.refs.resize(sections);
    // The sections of part p whose probe begins in the stretches of thread t, in file order.
    std::vector<std::vector<uint32_t>> owned(parts.size() * threads);
    reg_file_run_in_threads(parts.size(), [&](size_t p) {
        ScannedPart &part = parts[p];
        if (!part.paths.empty()) memcpy(&index->key_paths[first_byte[p]], part.paths.data(), part.paths.size());
        std::string().swap(part.paths);  // in key_paths now
        for (size_t s = 0; s < part.sections.size(); ++s) {
            const ScannedSection &section = part.sections[s];
            filing.refs[first_section[p] + s] =
                SectionRef{section.path_hash, first_byte[p] + section.path_offset, section.path_length, section.end};
            owned[p * threads + first_slot(section.path_hash, slots) / STRETCH_SLOTS % threads].push_back(
                static_cast<uint32_t>(first_section[p] + s));
        }
    });

    filing.first_of.resize(sections);
    filing.last_of.resize(sections);
    const std::string_view all_paths(index->key_paths.data(), index->key_paths.size());
    const auto file_section = [&](uint32_t s, bool bounded) {
        const SectionRef &section = filing.refs[s];
        for (size_t at = first_slot(section.hash, slots);;) {
            uint32_t &entry = index->key_slots[at];
            if (entry == 0) {
                entry = s + 1;
                filing.first_of[s] = filing.last_of[s] = s;
                return true;
            }
            const SectionRef &other = filing.refs[entry - 1];
            if (other.hash == section.hash && other.path_length == section.path_length &&
                all_paths.compare(other.path_offset, other.path_length, all_paths, section.path_offset,
                                  section.path_length) == 0) {
                filing.first_of[s] = entry - 1;
                filing.last_of[entry - 1] = s;
                return true;
            }
            at = (at + 1) & (slots - 1);
            if (bounded && at % STRETCH_SLOTS == 0) return false;
        }
    };
    std::vector<std::vector<uint32_t>> waiting(threads);
    reg_file_run_in_threads(threads, [&](size_t thread) {
        for (size_t p = 0; p < parts.size(); ++p) {
            for (uint32_t s : owned[p * threads + thread]) {
                if (!file_section(s, threads > 1)) waiting[thread].push_back(s);
            }
        }
    });
    for (const std::vector<uint32_t> &late : waiting) {
        for (uint32_t s : late) file_section(s, false);
    }
    filing.key_of.resize(sections);
    for (size_t s = 0; s < sections; ++s)
        filing.key_of[s] = filing.first_of[s] == s ? filing.named++ : filing.key_of[filing.first_of[s]];
    return filing;
}

// Makes the keys that file_keys numbered, in index->keys (made ready for at least that many by the caller):
// each is live and its section ends where its last section does; the table's entries are renumbered; each
// key's parent is looked up; keys above them that no section names are made (by ensure_key); and subkeys
// are linked. On threads but the last two steps. Gives each section's key.
std::vector<uint32_t> make_keys(KeyFiling filing, RegFileIndex *index) {
    const unsigned threads = filing.threads;
    const uint32_t named = filing.named;
    index->keys.resize(named);
    share_range(filing.refs.size(), threads, [&](size_t from, size_t to) {
        for (size_t s = from; s < to; ++s) {
            if (filing.first_of[s] != s) continue;
            RegFileKeySpot &key = index->keys[filing.key_of[s]];
            key.live = true;
            key.section_end = filing.refs[filing.last_of[s]].end;
            key.path_hash = filing.refs[s].hash;
            key.path_offset = filing.refs[s].path_offset;
            key.path_length = filing.refs[s].path_length;
        }
    });
    share_range(index->key_slots.size(), threads, [&](size_t from, size_t to) {
        for (size_t at = from; at < to; ++at) {
            uint32_t &entry = index->key_slots[at];
            if (entry) entry = filing.key_of[entry - 1] + 1;
        }
    });
    std::vector<std::vector<uint32_t>> orphans(threads);  // keys whose parent no section names
    reg_file_run_in_threads(threads, [&](size_t thread) {
        for (uint32_t key = named * thread / threads; key < named * (thread + 1) / threads; ++key) {
            const std::string_view path = built_path(*index, key);
            const size_t slash = path.rfind('\\');
            if (slash == std::string_view::npos) continue;
            const std::string_view parent_path = path.substr(0, slash);
            // An export names a key right after its parent, or after a sibling.
            uint32_t parent = key > 0 ? key - 1 : REG_FILE_NO_KEY;
            if (parent != REG_FILE_NO_KEY && built_path(*index, parent) != parent_path)
                parent = find_any_key(*index, parent_path, path_hash(parent_path));
            index->keys[key].parent = parent;
            if (parent == REG_FILE_NO_KEY) orphans[thread].push_back(key);
        }
    });
    // Such keys come in runs below one key (the subkeys of a key that has no section of its own).
    std::string parent_path;  // of the orphan before; a copy, as ensure_key may move key_paths
    uint32_t parent = REG_FILE_NO_KEY;
    for (const std::vector<uint32_t> &list : orphans) {
        for (uint32_t key : list) {
            const std::string_view path = built_path(*index, key);
            const std::string_view above = path.substr(0, path.rfind('\\'));
            if (parent == REG_FILE_NO_KEY || above != parent_path) {
                parent_path.assign(above.data(), above.size());
                parent = ensure_key(index, parent_path);
            }
            index->keys[key].parent = parent;
        }
    }
    for (uint32_t key = 0; key < named; ++key) {
        const uint32_t above = index->keys[key].parent;
        if (above == REG_FILE_NO_KEY) continue;
        index->keys[key].next_sibling = index->keys[above].first_child;
        index->keys[above].first_child = key;
    }
    return std::move(filing.key_of);
}

// A value of a part, as the value table's filing sees it.
struct ValueToFile {
    uint32_t key;
    const ScannedValue *value;
};

// Files the value into the table, probing from `at`. `bounded`: the probe stops at the end of its stretch
// (the next one is another thread's) and gives false; the value then goes later, in join_values.
bool file_value(RegFileIndex *index, size_t at, bool bounded, RegFileValueId id, const ScannedValue &value,
                size_t *added, std::vector<std::pair<size_t, size_t>> *long_lengths) {
    const size_t mask = index->value_slots.size() - 1;
    for (;;) {
        RegFileValueSlot &slot = index->value_slots[at];
        if (slot.key == REG_FILE_NO_KEY) {
            slot.key = id.key;
            slot.name_hash = id.name_hash;
            ++*added;
            break;
        }
        if (slot.key == id.key && slot.name_hash == id.name_hash) break;
        at = (at + 1) & mask;
        if (bounded && at % STRETCH_SLOTS == 0) return false;
    }
    RegFileValueSpot spot;
    spot.live = value.live;
    spot.begin = value.begin;
    spot.end = value.end;
    reg_file_slot_set(index, &index->value_slots[at], spot, long_lengths);
    return true;
}

// Files the parts' values into the value table (its slots made ready by the caller), as join_in_order would
// without deletions: the last line of a name in its key wins. Threads share the table by stretches (see
// STRETCH_SLOTS): one thread for each part finds the stretch of each of its values, then one for each
// share of stretches files the values found in it, part after part.
void join_values(const std::vector<ScannedPart> &parts, const std::vector<uint32_t> &section_keys,
                 unsigned threads, RegFileIndex *index) {
    const size_t slots = index->value_slots.size();
    threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, slots / STRETCH_SLOTS)));
    std::vector<size_t> first_section(parts.size() + 1, 0);
    for (size_t p = 0; p < parts.size(); ++p) first_section[p + 1] = first_section[p] + parts[p].sections.size();
    std::vector<std::vector<ValueToFile>> owned(parts.size() * threads);
    reg_file_run_in_threads(parts.size(), [&](size_t p) {
        const ScannedPart &part = parts[p];
        for (size_t s = 0; s < part.sections.size(); ++s) {
            const uint32_t key = section_keys[first_section[p] + s];
            const size_t values_end = end_of_values(part, s);
            for (size_t v = part.sections[s].first_value; v < values_end; ++v) {
                const size_t at = first_slot(value_hash(RegFileValueId{key, part.values[v].name_hash}), slots);
                owned[p * threads + at / STRETCH_SLOTS % threads].push_back(ValueToFile{key, &part.values[v]});
            }
        }
    });
    std::vector<std::vector<ValueToFile>> waiting(threads);
    std::vector<size_t> added(threads, 0);
    std::vector<std::vector<std::pair<size_t, size_t>>> long_lengths(threads);
    reg_file_run_in_threads(threads, [&](size_t thread) {
        for (size_t p = 0; p < parts.size(); ++p) {
            for (const ValueToFile &value : owned[p * threads + thread]) {
                const RegFileValueId id{value.key, value.value->name_hash};
                const size_t at = first_slot(value_hash(id), slots);
                const bool filed =
                    file_value(index, at, threads > 1, id, *value.value, &added[thread], &long_lengths[thread]);
                if (!filed) waiting[thread].push_back(value);
            }
        }
    });
    size_t total = 0;
    for (size_t thread = 0; thread < threads; ++thread) total += added[thread];
    // In file order: a value's lines all wait in the list of one thread, which keeps their order.
    for (size_t thread = 0; thread < threads; ++thread) {
        for (const ValueToFile &late : waiting[thread]) {
            const RegFileValueId id{late.key, late.value->name_hash};
            file_value(index, first_slot(value_hash(id), slots), false, id, *late.value, &total, nullptr);
        }
    }
    for (const std::vector<std::pair<size_t, size_t>> &list : long_lengths) index->long_lengths.insert(list.begin(), list.end());
    index->value_count = total;
}

void join_parts(std::vector<ScannedPart> &parts, RegFileImage *image);

// Scans the body of the file (`units` of `count` after the byte-order mark) into parts and the parts into
// the index. `check`: the grammar checks everything (a file that someone else may have changed); else the
// file is one the loader took, and data are only passed over.
template <typename Unit>
bool index_units(const char *base, const Unit *units, size_t count, bool check, RegFileImage *image,
                 RegFileError *error) {
    const Unit *body = nullptr;
    uint32_t header_lines = 0;
    bool version_5 = true;
    RegRefusal refusal;
    if (!reg_find_header(units, units + count, &body, &header_lines, &version_5, &refusal)) {
        error->line = refusal.line;
        error->reason = reg_refusal_text(refusal);
        return false;
    }
    image->version = version_5 ? REG_FILE_VERSION_5 : REG_FILE_REGEDIT4;
    const size_t body_at = static_cast<size_t>(body - units);
    std::vector<ScannedPart> parts = split_into_parts(units, body_at, count, false);
    reg_file_run_in_threads(parts.size(), [&](size_t i) { scan_part(base, units, count, check, &parts[i]); });
    for (const ScannedPart &part : parts) {
        if (part.crossed_end) {
            parts = split_into_parts(units, body_at, count, true);
            scan_part(base, units, count, check, &parts[0]);
            break;
        }
    }
    uint32_t line = header_lines;
    for (const ScannedPart &part : parts) {
        if (part.failed) {
            error->line = line + part.refusal.line;
            error->reason = reg_refusal_text(part.refusal);
            return false;
        }
        line += part.lines;
    }
    join_parts(parts, image);
    return true;
}

// Leaves in key_paths only the last part of each key's path, on `threads` threads: the rest is its
// parent's, and whole paths would take most of the index's bytes (a key's path is its parent's and more).
void keep_last_parts(unsigned threads, RegFileIndex *index) {
    const size_t keys = index->keys.size();
    threads = static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(threads, keys / 4096)));
    const auto last_part = [&](uint32_t key) {
        const std::string_view path = built_path(*index, key);
        const size_t slash = path.rfind('\\');
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    };
    std::vector<size_t> first_byte(threads + 1, 0);
    reg_file_run_in_threads(threads, [&](size_t i) {
        size_t bytes = 0;
        for (size_t key = keys * i / threads; key < keys * (i + 1) / threads; ++key)
            bytes += last_part(static_cast<uint32_t>(key)).size();
        first_byte[i + 1] = bytes;
    });
    for (unsigned i = 0; i < threads; ++i) first_byte[i + 1] += first_byte[i];
    std::vector<char, UnsetAllocator<char>> parts(first_byte.back());
    reg_file_run_in_threads(threads, [&](size_t i) {
        size_t at = first_byte[i];
        for (size_t key = keys * i / threads; key < keys * (i + 1) / threads; ++key) {
            const std::string_view part = last_part(static_cast<uint32_t>(key));
            if (!part.empty()) memcpy(&parts[at], part.data(), part.size());
            index->keys[key].path_offset = at;
            index->keys[key].path_length = static_cast<uint32_t>(part.size());
            at += part.size();
        }
    });
    index->key_paths = std::move(parts);
}

// Joins the scanned parts into image->index.
void join_parts(std::vector<ScannedPart> &parts, RegFileImage *image) {
    bool deletes_keys = false;
    for (const ScannedPart &part : parts) deletes_keys = deletes_keys || part.deletes_keys;
    if (deletes_keys) {
        join_in_order(parts, &image->index);
        keep_last_parts(static_cast<unsigned>(parts.size()), &image->index);
        return;
    }
    // The arrays of keys and value slots are made ready (some tens of MB to clear, each on one thread) while
    // the keys are filed and made; work(0) runs last when no thread can be had, so its wait ends.
    RegFileIndex &index = image->index;
    const unsigned threads = static_cast<unsigned>(parts.size());
    const size_t sections = section_count(parts);
    size_t values = 0;
    for (const ScannedPart &part : parts) values += part.values.size();
    std::promise<void> keys_ready;
    const auto make_keys_ready = [&]() {
        index.keys.reserve(sections + sections / 4 + 1024);  // room for the keys above them too
        index.keys.assign(sections, RegFileKeySpot());
        keys_ready.set_value();
    };
    const auto make_value_slots_ready = [&]() {
        index.value_slots.assign(power_of_two_at_least(2 * (values + 1)), RegFileValueSlot());
    };
    if (threads == 1) {
        make_keys_ready();
        make_value_slots_ready();
    }
    std::vector<uint32_t> section_keys;
    reg_file_run_in_threads(threads > 1 ? 3 : 1, [&](size_t i) {
        if (i == 0) {
            KeyFiling filing = file_keys(parts, threads, &index);
            keys_ready.get_future().wait();
            section_keys = make_keys(std::move(filing), &index);
        } else if (i == 1) {
            make_keys_ready();
        } else {
            make_value_slots_ready();
        }
    });
    join_values(parts, section_keys, static_cast<unsigned>(parts.size()), &image->index);
    keep_last_parts(threads, &image->index);
}

}  // namespace

void reg_file_run_in_threads(size_t count, const std::function<void(size_t)> &work) {
    std::vector<std::thread> workers;
    for (size_t i = 1; i < count; ++i) {
        try {
            workers.emplace_back(work, i);
        } catch (const std::system_error &) {
            work(i);  // no thread to be had
        }
    }
    if (count > 0) work(0);
    for (std::thread &worker : workers) worker.join();
}

std::string reg_file_key_spot_path(int root, const std::vector<std::string> &key) {
    std::string path = std::to_string(root);
    for (const std::string &part : key) path += "\\" + upper_ascii(part);
    return path;
}

uint64_t reg_file_name_hash(std::string_view name) {
    NameHasher hasher;
    for (char c : name) hasher.add(c);
    return hasher.finish();
}

std::string reg_file_key_path(const RegFileIndex &index, uint32_t key) {
    std::vector<std::string_view> parts;
    for (; key != REG_FILE_NO_KEY; key = index.keys[key].parent) parts.push_back(built_path(index, key));
    std::string path;
    for (size_t i = parts.size(); i-- > 0;) {
        path += parts[i];
        if (i > 0) path += '\\';
    }
    return path;
}

uint32_t reg_file_find_key(const RegFileIndex &index, const std::string &path) {
    const uint32_t found = find_any_key(index, path, path_hash(path), true);
    return found != REG_FILE_NO_KEY && index.keys[found].live ? found : REG_FILE_NO_KEY;
}

uint32_t reg_file_find_parent_key(const RegFileIndex &index, const std::string &path) {
    const uint32_t found = find_any_key(index, path, path_hash(path), true);
    if (found == REG_FILE_NO_KEY || index.keys[found].live) return REG_FILE_NO_KEY;
    std::vector<uint32_t> stack = {index.keys[found].first_child};
    while (!stack.empty()) {
        const uint32_t key = stack.back();
        stack.pop_back();
        if (key == REG_FILE_NO_KEY) continue;
        if (index.keys[key].live) return found;
        stack.push_back(index.keys[key].next_sibling);
        stack.push_back(index.keys[key].first_child);
    }
    return REG_FILE_NO_KEY;
}

RegFileValueSpot reg_file_slot_spot(const RegFileIndex &index, const RegFileValueSlot &slot) {
    RegFileValueSpot spot;
    spot.live = (slot.state & 1) != 0;
    spot.generation = slot.state >> 1;
    spot.begin = reg_file_slot_begin(slot);
    const uint64_t length = reg_file_slot_length_field(slot);
    spot.end = spot.begin + (length < REG_FILE_LONG_LINES ? static_cast<size_t>(length) : index.long_lengths.at(spot.begin));
    return spot;
}

void reg_file_slot_set(RegFileIndex *index, RegFileValueSlot *slot, const RegFileValueSpot &spot,
                       std::vector<std::pair<size_t, size_t>> *long_lengths) {
    slot->state = spot.generation << 1 | (spot.live ? 1u : 0u);
    const size_t length = spot.end - spot.begin;
    const uint64_t field = length < REG_FILE_LONG_LINES ? length : REG_FILE_LONG_LINES;
    slot->place = field << REG_FILE_PLACE_BEGIN_BITS | static_cast<uint64_t>(spot.begin);
    if (field < REG_FILE_LONG_LINES) return;
    if (long_lengths) {
        long_lengths->emplace_back(spot.begin, length);
    } else {
        index->long_lengths[spot.begin] = length;
    }
}

void reg_file_set_value(RegFileIndex *index, RegFileValueId id, const RegFileValueSpot &spot) {
    if ((index->value_count + 1) * 2 > index->value_slots.size()) {
        std::vector<RegFileValueSlot> old = std::move(index->value_slots);
        index->value_slots.assign(std::max<size_t>(1024, old.size() * 2), RegFileValueSlot());
        const size_t mask = index->value_slots.size() - 1;
        for (const RegFileValueSlot &slot : old) {
            if (slot.key == REG_FILE_NO_KEY) continue;
            size_t at = first_slot(value_hash({slot.key, slot.name_hash}), index->value_slots.size());
            while (index->value_slots[at].key != REG_FILE_NO_KEY) at = (at + 1) & mask;
            index->value_slots[at] = slot;
        }
    }
    const size_t mask = index->value_slots.size() - 1;
    for (size_t at = first_slot(value_hash(id), index->value_slots.size());; at = (at + 1) & mask) {
        RegFileValueSlot &slot = index->value_slots[at];
        if (slot.key == REG_FILE_NO_KEY) {
            slot.key = id.key;
            slot.name_hash = id.name_hash;
            ++index->value_count;
        } else if (slot.key != id.key || slot.name_hash != id.name_hash) {
            continue;
        }
        reg_file_slot_set(index, &slot, spot);
        return;
    }
}

bool reg_file_find_value(const RegFileIndex &index, uint32_t key, std::string_view name, RegFileValueSpot *spot) {
    if (index.value_slots.empty()) return false;
    const RegFileValueId id{key, reg_file_name_hash(name)};
    const size_t mask = index.value_slots.size() - 1;
    for (size_t at = first_slot(value_hash(id), index.value_slots.size());; at = (at + 1) & mask) {
        const RegFileValueSlot &slot = index.value_slots[at];
        if (slot.key == REG_FILE_NO_KEY) return false;
        if (slot.key != key || slot.name_hash != id.name_hash) continue;
        *spot = reg_file_slot_spot(index, slot);
        return spot->live && spot->generation == reg_file_spot_generation(index.keys[key].generation);
    }
}

bool reg_file_index(std::string_view bytes, bool checked, RegFileImage *image, RegFileError *error) {
    image->index = RegFileIndex();
    RegEncoding encoding;
    size_t mark;
    RegRefusal refusal;
    if (!reg_detect_encoding(bytes.data(), bytes.size(), bytes.size(), &encoding, &mark, &refusal)) {
        error->line = refusal.line;
        error->reason = reg_refusal_text(refusal);
        return false;
    }
    image->encoding = encoding == REG_ENCODING_UTF16LE   ? REG_FILE_UTF16LE
                      : encoding == REG_ENCODING_UTF8_BOM ? REG_FILE_UTF8_BOM
                                                          : REG_FILE_UTF8;
    bool indexed;
    if (encoding != REG_ENCODING_UTF16LE) {
        const uint8_t *units = reinterpret_cast<const uint8_t *>(bytes.data()) + mark;
        indexed = index_units(bytes.data(), units, bytes.size() - mark, !checked, image, error);
    } else if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(uint16_t) == 0) {
        const uint16_t *units = reinterpret_cast<const uint16_t *>(bytes.data() + mark);
        indexed = index_units(bytes.data(), units, (bytes.size() - mark) / 2, !checked, image, error);
    } else {
        // Bytes that do not start on a unit's boundary are read from an aligned copy; the places are the
        // same offsets.
        std::u16string copy((bytes.size() - mark) / 2, u'\0');
        memcpy(&copy[0], bytes.data() + mark, copy.size() * 2);
        const uint16_t *units = reinterpret_cast<const uint16_t *>(copy.data());
        indexed = index_units(reinterpret_cast<const char *>(units) - mark, units, copy.size(), !checked, image, error);
    }
    if (!indexed) image->index = RegFileIndex();
    return indexed;
}
