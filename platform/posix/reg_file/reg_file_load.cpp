// Loading a .reg file into the tree at the speed of a text search.
//
// The file is mapped, not copied, and read once with the format's grammar (format/reg_grammar.h), straight
// from its own code units (bytes of a UTF-8 file, 16-bit units of a UTF-16LE one): only names and string
// data, what a search reads, are decoded to UTF-8; other hex data are checked and left in the file, as a
// span of its text that reg_file_decode_data reads when RegEnumValueA asks. The grammar's first stage finds
// line ends and checks section lines and the runs of "xx," that make up most hex lists a block at a time.
// Also here: the reading of one value's lines for the writer (reg_file_read_value_lines) and the verdict on
// a file's head (reg_file_head_refuses), with the same grammar.
//
// Staging: nothing the parse builds reaches the registry's tree before the whole file has parsed without an
// error; then it is committed in file order (later entries win, [-key] and "name"=- apply where they stand),
// so a broken file still contributes nothing; its refusal, with its line, is the grammar's first.
//
// Threads: a large file is split at section lines (reg_next_section_start), each part parsed by a thread of
// its own; the parse of one part depends on nothing before it but the header's version. Should a hex list
// run on past its part (through empty lines after several backslashes), the file is parsed again as one
// part. As a part is parsed, each section is committed, the moment its values are read, into a tree of the
// part's own (PartSink), while its lines are still in the cache, and once the part is read its thread sorts
// the subkeys that came out of order. The parts' trees are grafted into the registry's tree once the whole
// file has proved valid, all together (graft_parts): at each key the parts share, their sorted lists of
// subkeys are merged in one pass (key_merge_children), keys met again are merged as a commit of the parts'
// sections in file order would change them, and all others are moved in with their subtrees, so that the
// registry's tree comes out in enumeration order with no sort left for tree_prepare_all. From a part's first deletion on (an export has none), its sections are staged instead
// (one record per section, with its values' records in the arena) and committed to the registry's tree
// after the graft, section by section. Either way the result is the one thread's, byte for byte; a part's
// lines count from the lines before it, so a refusal names the line it would in one part.
//
// Commit: a section is resolved from the one before it, since exports write parents before children: the
// path parts that it shares with the previous section are found by comparing the raw text, and only the
// parts after them are looked up (or made). The values of a new key become its value array as they are,
// without a copy.
//
// Cost: O(file size) for the parse and O(sections + values) for the commit, both spread over the threads,
// and O(subkeys of the keys that parts share, times the log of the parts) for the grafting. Memory: the tree's records, names and decoded texts (a
// large file's parts put them in huge pages: ARENA_HUGE_BLOCK_BYTES); the staging records of the sections
// after a part's first deletion (32 bytes each), given back as the commit passes them.
//
// The tests hold the loader to the event parser of tests/oracle on generated and damaged files.
#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <cstring>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "format/reg_grammar.h"
#include "platform/posix/reg_file/reg_file.h"
#include "platform/posix/registry_seam.h"
#include "format/text_encoding.h"
#include "platform/posix/tree/registry_source.h"

RegFileLoadTuning reg_file_load_tuning;

namespace {

// Flags on a value whose data stay in the file (RegistryValue::source_flags).
constexpr uint8_t FORM_UTF16_UNITS = 1;  // the file's text is UTF-16LE
constexpr uint8_t FORM_UTF16_DATA = 2;   // the bytes are UTF-16LE text, handed out as UTF-8


// The key that a section's path starts from: its root, or for HKEY_CLASSES_ROOT the machine's classes key,
// made when `create` is set (else null when it is missing).
RegistryKey *section_base(RegistryTree &tree, int root, bool create) {
    if (root != ROOT_CLASSES_ROOT) return tree.roots[root];
    RegistryKey *key = tree.roots[ROOT_LOCAL_MACHINE];
    for (const char *part : CLASSES_PATH) key = create ? key_add_child(key, part) : key ? key_find_child(key, part) : nullptr;
    return key;
}

// Marks which spelling the key's last section in this file used. The key's own mark spares the look into
// the set for the keys that no file spells below HKEY_CLASSES_ROOT, nearly all of them.
void note_spelling(const RegFileLoadTarget &target, int root, RegistryKey *key) {
    if (root == ROOT_CLASSES_ROOT) {
        target.classes_spelled->insert(key);
        key->classes_spelled = true;
    } else if (key->classes_spelled) {
        target.classes_spelled->erase(key);
    }
}

enum StagedKind : uint8_t { STAGED_SECTION, STAGED_DELETE_KEY, STAGED_UNKNOWN_ROOT };

struct StagedSection {
    const char *path;        // SECTION, DELETE_KEY: the text after the root's name; UNKNOWN_ROOT: the root's name
    RegistryValue *values;   // in the part's arena
    uint32_t units;          // length of `path` in code units
    uint32_t line;           // 0-based, within the part
    uint32_t value_count;
    StagedKind kind;
    uint8_t root;
    bool has_delete_requests;
};

// Staged sections in chunks mapped straight from the system: a chunk gives its memory back the moment
// its sections are committed, where a thread's heap would keep it for the thread that filled it.
class StagingList {
public:
    StagingList() = default;
    StagingList(const StagingList &) = delete;
    StagingList &operator=(const StagingList &) = delete;
    ~StagingList() {
        for (StagedSection *chunk : chunks_) release(chunk);
    }

    bool empty() const { return count_ == 0; }
    size_t size() const { return count_; }
    StagedSection &back() { return chunks_[(count_ - 1) / PER_CHUNK][(count_ - 1) % PER_CHUNK]; }

    void push_back(const StagedSection &section) {
        if (count_ % PER_CHUNK == 0) {
            void *chunk = mmap(nullptr, CHUNK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (chunk == MAP_FAILED) throw std::bad_alloc();
            chunks_.push_back(static_cast<StagedSection *>(chunk));
        }
        chunks_[count_ / PER_CHUNK][count_ % PER_CHUNK] = section;
        ++count_;
    }

    // Hands each section to `visit` in order, giving each chunk back once it is done.
    template <typename Visit>
    void drain(Visit &&visit) {
        for (size_t i = 0; i < count_; ++i) {
            visit(chunks_[i / PER_CHUNK][i % PER_CHUNK]);
            if (i % PER_CHUNK == PER_CHUNK - 1 || i + 1 == count_) {
                release(chunks_[i / PER_CHUNK]);
                chunks_[i / PER_CHUNK] = nullptr;
            }
        }
        chunks_.clear();
        count_ = 0;
    }

private:
    static constexpr size_t PER_CHUNK = 32768;
    static constexpr size_t CHUNK_BYTES = PER_CHUNK * sizeof(StagedSection);
    static void release(StagedSection *chunk) {
        if (chunk) munmap(chunk, CHUNK_BYTES);
    }
    std::vector<StagedSection *> chunks_;
    size_t count_ = 0;
};

struct Part {
    size_t begin = 0, end = 0;  // code units from the start of the file
    bool has_deletions = false; // [-key] sections or "name"=- lines: staged from the first one on
    // The sections before the first deletion are committed by the part's thread into a tree of its own,
    // grafted into the registry's tree afterwards, in file order.
    bool built_apart = false;
    RegistryTree apart;
    std::unordered_set<const RegistryKey *> apart_spelled;
    std::vector<std::pair<uint32_t, std::string>> unknown_roots;  // noted apart: line within the part, name
    uint32_t lines = 0;         // physical lines in the part
    uint32_t first_line = 0;    // 0-based line number of its first line in the file
    bool failed = false;        // a syntax error, as `refusal` says (its line within the part)
    bool crossed_end = false;   // hex data went on past the part: the file is parsed again as one part
    bool out_of_memory = false; // the part's thread ran out of memory
    RegRefusal refusal;
    RegistryArena arena;
    StagingList sections;
};


// Commits sections to a tree, in file order: staged ones to the registry's tree, or, as a part is parsed,
// each one as it closes to the part's own tree.
template <typename Unit>
struct Committer {
    const RegFileLoadTarget &target;
    std::string name;
    struct Resolved {
        size_t end;  // code units of the path up to the end of this part
        RegistryKey *key;
    };
    std::vector<Resolved> previous;  // the parts of the last section's path, with their keys
    const Unit *previous_path = nullptr;
    size_t previous_units = 0;
    int previous_root = -1;
    std::vector<std::pair<uint32_t, std::string>> *deferred_notes = nullptr;  // building apart: said later

    explicit Committer(const RegFileLoadTarget &target_) : target(target_) {}

    // The name in UTF-8, in a buffer that only grows (valid until the next call).
    std::string_view decode(const Unit *begin, const Unit *end) {
        const size_t room = static_cast<size_t>(end - begin) * 3 + 1;
        if (name.size() < room) name.resize(std::max(room, name.size() * 2));
        char *stop = reg_decode_text(RegSpan<Unit>{begin, end}, false, &name[0]);
        return std::string_view(name.data(), static_cast<size_t>(stop - name.data()));
    }

    // The number of leading code units that the two paths share, compared eight bytes at a time.
    static size_t common_prefix(const Unit *a, const Unit *b, size_t limit) {
        size_t same = 0;
        constexpr size_t STEP = 8 / sizeof(Unit);
        while (same + STEP <= limit) {
            uint64_t x, y;
            memcpy(&x, a + same, 8);
            memcpy(&y, b + same, 8);
            if (x != y) break;
            same += STEP;
        }
        while (same < limit && a[same] == b[same]) ++same;
        return same;
    }

    RegistryKey *resolve_section(const StagedSection &section) {
        const Unit *path = reinterpret_cast<const Unit *>(section.path);
        const size_t units = section.units;
        // The parts of the previous section that this one shares: those that end within the text the two
        // have in common, where this path's part ends too.
        size_t kept = 0;
        if (previous_root == section.root && previous_path) {
            const size_t same = common_prefix(path, previous_path, std::min(units, previous_units));
            while (kept < previous.size() && previous[kept].end <= same &&
                   (previous[kept].end < same || same == units || path[same] == '\\'))
                ++kept;
        }
        previous.resize(kept);
        RegistryKey *key = kept ? previous[kept - 1].key : section_base(*target.tree, section.root, true);
        for (size_t at = kept ? previous[kept - 1].end + 1 : 0; at < units;) {
            size_t stop = at;
            while (stop < units && path[stop] != '\\') ++stop;
            if (stop > at) {
                key = key_add_child(key, decode(path + at, path + stop));
                previous.push_back({stop, key});
            }
            at = stop + 1;
        }
        previous_path = path;
        previous_units = units;
        previous_root = section.root;
        return key;
    }

    void delete_key(const StagedSection &section, uint32_t line) {
        previous.clear();
        previous_path = nullptr;
        previous_root = -1;
        const Unit *path = reinterpret_cast<const Unit *>(section.path);
        std::vector<std::string> parts;
        for (size_t at = 0; at < section.units;) {
            size_t stop = at;
            while (stop < section.units && path[stop] != '\\') ++stop;
            if (stop > at) parts.emplace_back(decode(path + at, path + stop));
            at = stop + 1;
        }
        if (parts.empty()) {
            fprintf(stderr, "%s:%u: a root key cannot be deleted; the line is ignored\n", target.path->c_str(), line + 1);
            return;
        }
        RegistryKey *key = section_base(*target.tree, section.root, false);
        for (size_t i = 0; key && i + 1 < parts.size(); ++i) key = key_find_child(key, parts[i]);
        if (key) key_delete_child(key, parts.back());
    }

    void commit_section(const StagedSection &section, uint32_t line) {
        switch (section.kind) {
            case STAGED_UNKNOWN_ROOT: {
                const Unit *root = reinterpret_cast<const Unit *>(section.path);
                const std::string root_name(decode(root, root + section.units));
                if (deferred_notes) {
                    deferred_notes->emplace_back(line, root_name);
                } else if (target.unknown_roots->insert(upper_ascii(root_name)).second) {
                    fprintf(stderr, "%s:%u: unknown root key %s; its sections are skipped\n", target.path->c_str(),
                            line + 1, root_name.c_str());
                }
                return;
            }
            case STAGED_DELETE_KEY:
                delete_key(section, line);
                return;
            case STAGED_SECTION:
                break;
        }
        RegistryKey *key = resolve_section(section);
        note_spelling(target, section.root, key);
        key->section_source = target.source_index;
        if (!target.writable && key->access == KEY_ACCESS_FULL) key->access = KEY_ACCESS_READ_ONLY;
        if (section.value_count == 0) return;
        if (key->value_count == 0 && !section.has_delete_requests) {
            key_adopt_values(key, section.values, section.value_count);
            return;
        }
        for (uint32_t i = 0; i < section.value_count; ++i) {
            const RegistryValue &value = section.values[i];
            if (value.delete_request)
                key_delete_value(key, value_name(value));
            else
                key_set_value_record(key, value);
        }
    }
};

// Hands the parser's sections and values on: names and texts decoded into `records`, other hex data left
// in the file as a span of its text. With `direct` set each section is committed to the part's own tree
// as soon as its values are in, while its lines are still in the cache; from the first deletion on (which
// must apply to the registry's tree where it stands) the sections are staged instead.
template <typename Unit>
struct PartSink {
    Part &part;
    RegFileVersion version;
    uint16_t source_index;
    RegistryArena *records;
    Committer<Unit> *direct = nullptr;
    std::vector<RegistryValue> pending;  // values of the current section
    std::string scratch;
    StagedSection current{};   // with `direct`: the section being read
    bool has_current = false;

    StagedSection *open_section() {
        if (direct) return has_current ? &current : nullptr;
        return part.sections.empty() ? nullptr : &part.sections.back();
    }

    // The rest of the part is staged: the open section, with the values read so far, and all after it.
    void stop_direct() {
        if (!direct) return;
        if (has_current) part.sections.push_back(current);
        has_current = false;
        direct = nullptr;
    }

    const char *copy_text(RegSpan<Unit> text, bool escapes, uint32_t *length, bool terminate_data = false) {
        const size_t room = text.size() * 3 + 2;
        char *copy = static_cast<char *>(arena_allocate_unaligned(*records, room));
        char *stop = reg_decode_text(text, escapes, copy);
        if (terminate_data) *stop++ = '\0';
        *length = static_cast<uint32_t>(stop - copy);
        *stop = '\0';
        arena_shrink_last(*records, copy, room, static_cast<size_t>(stop - copy) + 1);
        return copy;
    }

    void close_section() {
        StagedSection *section = open_section();
        if (!section) return;
        section->value_count = static_cast<uint32_t>(pending.size());
        if (!pending.empty()) {
            section->values = static_cast<RegistryValue *>(arena_allocate(*records, pending.size() * sizeof(RegistryValue)));
            memcpy(static_cast<void *>(section->values), pending.data(), pending.size() * sizeof(RegistryValue));
        }
        pending.clear();
        if (direct) {
            direct->commit_section(current, current.line);
            has_current = false;
        }
    }

    void section(const RegSection<Unit> &parsed) {
        close_section();
        StagedSection section{};
        section.line = parsed.line;
        section.path = reinterpret_cast<const char *>(parsed.text.begin);
        section.units = static_cast<uint32_t>(parsed.text.size());
        switch (parsed.kind) {
            case REG_SECTION_UNKNOWN_ROOT:
                section.kind = STAGED_UNKNOWN_ROOT;
                break;
            case REG_SECTION_DELETE_KEY:
                section.kind = STAGED_DELETE_KEY;
                part.has_deletions = true;
                stop_direct();
                section.root = static_cast<uint8_t>(tree_root_of(*parsed.root));
                break;
            case REG_SECTION_KEY:
                section.kind = STAGED_SECTION;
                section.root = static_cast<uint8_t>(tree_root_of(*parsed.root));
                break;
        }
        if (direct) {
            current = section;
            has_current = true;
        } else {
            part.sections.push_back(section);
        }
    }

    // Texts are what a search reads: their bytes are gathered and decoded now.
    bool keeps_hex_bytes(uint32_t type) const { return type == REG_SZ || type == REG_EXPAND_SZ; }

    void value(const RegValue<Unit> &parsed) {
        RegistryValue value{};
        switch (parsed.form) {
            case REG_DATA_TEXT:
                value.data = copy_text(parsed.data, true, &value.data_length, true);
                value.type = REG_SZ;
                break;
            case REG_DATA_DELETE:
                value.delete_request = true;
                break;
            case REG_DATA_DWORD: {
                char *bytes = static_cast<char *>(arena_allocate_unaligned(*records, 4));
                for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(parsed.number >> (8 * i) & 0xFF);
                value.data = bytes;
                value.data_length = 4;
                value.type = REG_DWORD;
                break;
            }
            case REG_DATA_HEX:
                value.type = parsed.type;
                if (parsed.bytes) {
                    // An odd last byte of UTF-16 text is left out, as Windows reads such a value.
                    if (version == REG_FILE_VERSION_5)
                        utf16le_to_utf8_into(*parsed.bytes, &scratch);
                    else
                        scratch = *parsed.bytes;
                    if (version == REG_FILE_VERSION_5 && parsed.bytes->size() % 2 != 0)
                        value.source_flags |= REG_FILE_ODD_TEXT_BYTE;  // which a rewrite would drop
                    char *bytes = static_cast<char *>(arena_allocate_unaligned(*records, scratch.size()));
                    if (!scratch.empty()) memcpy(bytes, scratch.data(), scratch.size());
                    value.data = bytes;
                    value.data_length = static_cast<uint32_t>(scratch.size());
                    break;
                }
                value.data_form = VALUE_DATA_IN_SOURCE;
                value.data = reinterpret_cast<const char *>(parsed.data.begin);
                value.data_length = static_cast<uint32_t>(parsed.data.size() * sizeof(Unit));
                if (sizeof(Unit) == 2) value.source_flags |= FORM_UTF16_UNITS;
                if (parsed.type == REG_MULTI_SZ && version == REG_FILE_VERSION_5) value.source_flags |= FORM_UTF16_DATA;
                break;
        }
        value.name = copy_text(parsed.name, true, &value.name_length);
        value.source_index = source_index;
        if (value.delete_request) {
            part.has_deletions = true;
            stop_direct();
            part.sections.back().has_delete_requests = true;
        }
        pending.push_back(value);
    }
};

// Parses a part; with `build_for` its sections are committed, up to its first deletion, into a tree of its
// own as they are read (see PartSink), which graft_parts grafts into the registry's tree once the whole file
// has parsed, so that most of the commit runs in the threads too.
template <typename Unit>
void parse_part(Part *part, const Unit *file, size_t units, RegFileVersion version, uint16_t source_index,
                const RegFileLoadTarget *build_for) {
    RegFileLoadTarget apart;
    std::unique_ptr<Committer<Unit>> committer;
    if (build_for) {
        apart = *build_for;
        apart.tree = &part->apart;
        apart.classes_spelled = &part->apart_spelled;
        std::swap(part->apart.arena, part->arena);  // the block size chosen for the part
        tree_begin_apart(part->apart);
        committer.reset(new Committer<Unit>(apart));
        committer->deferred_notes = &part->unknown_roots;
        part->built_apart = true;
    }
    PartSink<Unit> sink{*part, version, source_index, build_for ? &part->apart.arena : &part->arena, committer.get(),
                        {}, {}, {}, false};
    RegBodyParser<Unit, PartSink<Unit>> parser(file + part->begin, file + part->end, sink);
    parser.ends_file = part->end == units;
    bool parsed = false;
    try {
        parsed = parser.run();
        if (parsed) sink.close_section();
    } catch (const std::bad_alloc &) {
        part->out_of_memory = true;  // the load throws it again on its own thread
        if (build_for) tree_use_arena(nullptr);
        return;
    }
    if (build_for && parsed) {
        // The subkeys that came out of order are sorted here, in the part's thread, so that the graft merges
        // sorted lists and the registry's tree needs no sort of them afterwards.
        try {
            for (RegistryKey *key : part->apart.arena.keys_to_prepare) key_prepare_enumeration(key);
        } catch (const std::bad_alloc &) {
            // What is left out of order, the graft sorts.
        }
    }
    if (build_for) tree_use_arena(nullptr);
    part->lines = parser.lines;
    if (!parsed) {
        part->failed = true;
        part->crossed_end = parser.crossed_end;
        part->refusal = std::move(parser.refusal);
    }
}

// Parses the body into parts, in threads when it is large enough to gain.
template <typename Unit>
std::deque<Part> parse_parts(const Unit *file, size_t body, size_t units, RegFileVersion version,
                             uint16_t source_index, const RegFileLoadTarget *target, bool one_part) {
    const size_t bytes = (units - body) * sizeof(Unit);
    const size_t chunk = std::max<size_t>(reg_file_load_tuning.min_chunk_bytes, 1);
    unsigned threads = reg_file_load_tuning.max_threads ? reg_file_load_tuning.max_threads : usable_processors();
    threads = static_cast<unsigned>(std::min<size_t>({threads, std::max<size_t>(1, bytes / chunk), 64}));
    if (one_part) threads = 1;
    std::deque<Part> parts;
    size_t begin = body;
    // Smaller blocks for many parts: each part's last block is only partly filled. A large part's records
    // fill many blocks: huge ones, with fewer page faults.
    const size_t part_bytes = bytes / threads;
    const size_t block_bytes = part_bytes >= reg_file_load_tuning.huge_blocks_from_part_bytes ? ARENA_HUGE_BLOCK_BYTES
                               : threads > 1                             ? size_t{256} << 10
                                                                         : size_t{1} << 20;
    for (unsigned i = 1; i <= threads && begin < units; ++i) {
        size_t end = i == threads ? units : reg_next_section_start(file, std::max(begin, body + (units - body) / threads * i), units);
        if (end <= begin) continue;
        parts.emplace_back();
        parts.back().begin = begin;
        parts.back().end = end;
        parts.back().arena.block_bytes = block_bytes;
        begin = end;
    }
    if (parts.empty()) {
        parts.emplace_back();
        parts.back().begin = parts.back().end = units;
    }
    // Each part builds a tree of its own as it parses, which is dropped should the file turn out broken.
    const RegFileLoadTarget *build_for = target;
    std::vector<std::thread> workers;
    for (size_t i = 1; i < parts.size(); ++i) {
        try {
            workers.emplace_back(parse_part<Unit>, &parts[i], file, units, version, source_index, build_for);
        } catch (const std::system_error &) {
            parse_part<Unit>(&parts[i], file, units, version, source_index, build_for);  // no thread to be had
        }
    }
    RegistryArena *own = tree_use_arena(nullptr);
    parse_part<Unit>(&parts[0], file, units, version, source_index, build_for);
    tree_use_arena(own);
    for (std::thread &worker : workers) worker.join();
    return parts;
}

// A key of a part's own tree, with its part.
struct PartKey {
    RegistryKey *key;
    const Part *part;
};

// One key of the registry's tree and the keys of the parts' trees to merge into it, in file order.
struct MergeTask {
    RegistryKey *into;
    std::vector<PartKey> from;
};

// Marks of the classes root's spelling made by a graft's thread, applied to the registry's set after it:
// each key is merged by one thread alone, so the order within a thread's list is all that counts.
using SpellingMarks = std::vector<std::pair<RegistryKey *, bool>>;

// What committing the sections of key `from` of a part's own tree to `into`, the registry tree's key of
// the same place, would do to `into` itself: its section's marks and its values, in their order.
void merge_marks_and_values(RegistryKey *into, const PartKey &from, SpellingMarks *spelling) {
    RegistryKey *key = from.key;
    if (key->section_source) {
        into->section_source = key->section_source;
        if (from.part->apart_spelled.count(key)) {
            spelling->emplace_back(into, true);
            into->classes_spelled = true;
        } else if (into->classes_spelled) {
            spelling->emplace_back(into, false);
        }
    }
    if (key->access == KEY_ACCESS_READ_ONLY && into->access == KEY_ACCESS_FULL) into->access = KEY_ACCESS_READ_ONLY;
    for (uint32_t i = 0; i < key->value_count; ++i) {
        if (!key->values[i].deleted) key_set_value_record(into, key->values[i]);
    }
}

// Merges the task's keys into its registry key, as committing their parts' sections there one part after
// the other would. Their subkeys are merged with into's in one pass over the sorted lists
// (key_merge_children): a subkey new to the registry moves in with all below it; for one it has already (or
// that an earlier part brought) a task is handed to `more`, to merge the later ones' marks, values and
// subkeys the same way.
template <typename More>
void merge_keys(const MergeTask &task, SpellingMarks *spelling, More &&more) {
    std::vector<RegistryKey *> with_children;
    for (const PartKey &other : task.from) {
        merge_marks_and_values(task.into, other, spelling);
        if (other.key->child_count > 0) with_children.push_back(other.key);
    }
    std::vector<ChildCollision> collisions;
    if (!with_children.empty()) key_merge_children(task.into, with_children, &collisions);
    for (const PartKey &other : task.from) {
        other.key->classes_spelled = false;  // merged, not grafted: graft_parts passes it over
        key_release_arrays(other.key);       // its subkeys and values are the registry's keys' now
    }
    for (size_t i = 0; i < collisions.size();) {
        MergeTask next{collisions[i].kept, {}};
        for (; i < collisions.size() && collisions[i].kept == next.into; ++i) {
            const RegistryKey *parent = with_children[collisions[i].from];
            const Part *part = nullptr;
            for (const PartKey &other : task.from) {
                if (other.key == parent) part = other.part;
            }
            next.from.push_back({collisions[i].later, part});
        }
        more(std::move(next));
    }
}

// Runs the merge tasks, and those they hand on, on `threads` threads: tasks stand for disjoint subtrees,
// so each thread makes its arrays in an arena of its own (adopted by the registry's tree afterwards) and
// keeps its marks of spelling to itself. Out of memory on any thread, once all have stopped, throws here.
void merge_in_threads(std::vector<MergeTask> tasks, unsigned threads, RegistryTree &tree, std::vector<SpellingMarks> *spelling) {
    std::mutex lock;
    std::condition_variable wake;
    size_t running = 0;
    bool out_of_memory = false;
    std::vector<RegistryArena> arenas(threads);
    spelling->resize(threads);
    const auto work = [&](unsigned index) {
        RegistryArena *own = tree_use_arena(&arenas[index]);
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            wake.wait(held, [&] { return !tasks.empty() || running == 0 || out_of_memory; });
            if (tasks.empty() || out_of_memory) break;
            MergeTask task = std::move(tasks.back());
            tasks.pop_back();
            ++running;
            held.unlock();
            std::vector<MergeTask> found;
            bool failed = false;
            try {
                merge_keys(task, &(*spelling)[index], [&](MergeTask &&next) { found.push_back(std::move(next)); });
            } catch (const std::bad_alloc &) {
                failed = true;
            }
            held.lock();
            try {
                for (MergeTask &next : found) tasks.push_back(std::move(next));
            } catch (const std::bad_alloc &) {
                failed = true;
            }
            --running;
            out_of_memory = out_of_memory || failed;
            wake.notify_all();
            if (failed) break;
        }
        tree_use_arena(own);
    };
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (unsigned i = 1; i < threads; ++i) {
        try {
            workers.emplace_back(work, i);
        } catch (const std::system_error &) {
            break;  // this thread does the rest
        }
    }
    work(0);
    for (std::thread &worker : workers) worker.join();
    for (RegistryArena &arena : arenas) arena_adopt(tree.arena, arena);
    if (out_of_memory) throw std::bad_alloc();
}

// Grafts parts built apart into the registry's tree, together, and says their notes, with their lines in
// the file. `parts` holds the parts in file order, each with the line of the file it starts at. A large
// graft runs in threads: from the roots down, each key that several parts have is a task of its own.
void graft_parts(const std::vector<std::pair<Part *, uint32_t>> &parts, const RegFileLoadTarget &target) {
    size_t keys = 0;
    for (const auto &entry : parts) {
        for (const auto &note : entry.first->unknown_roots) {
            if (target.unknown_roots->insert(upper_ascii(note.second)).second) {
                fprintf(stderr, "%s:%u: unknown root key %s; its sections are skipped\n", target.path->c_str(),
                        entry.second + note.first + 1, note.second.c_str());
            }
        }
        keys += entry.first->apart.arena.keys_made;
        arena_adopt(target.tree->arena, entry.first->apart.arena);  // first, so that merged keys' arrays go back to it
    }
    std::vector<MergeTask> roots;
    for (int root = 0; root < ROOT_COUNT; ++root) {
        roots.push_back({target.tree->roots[root], {}});
        for (const auto &entry : parts) roots.back().from.push_back({entry.first->apart.roots[root], entry.first});
    }
    std::vector<SpellingMarks> spelling(1);
    if (parts.size() > 1 && keys >= tree_parallel_prepare_keys) {
        merge_in_threads(std::move(roots), static_cast<unsigned>(parts.size()), *target.tree, &spelling);
    } else {
        while (!roots.empty()) {
            MergeTask task = std::move(roots.back());
            roots.pop_back();
            merge_keys(task, &spelling[0], [&](MergeTask &&next) { roots.push_back(std::move(next)); });
        }
    }
    // The parts' keys last spelled below the classes root that were grafted, not merged, are the registry's
    // own keys now: their entries are moved over, not made again. The marks of later parts' sections for
    // them come after.
    for (const auto &entry : parts) {
        std::unordered_set<const RegistryKey *> &spelled = entry.first->apart_spelled;
        for (auto at = spelled.begin(); at != spelled.end();) at = (*at)->classes_spelled ? std::next(at) : spelled.erase(at);
        target.classes_spelled->reserve(target.classes_spelled->size() + spelled.size());
        target.classes_spelled->merge(spelled);
    }
    for (const SpellingMarks &marks : spelling) {
        for (const auto &mark : marks) {
            if (mark.second)
                target.classes_spelled->insert(mark.first);
            else
                target.classes_spelled->erase(mark.first);
        }
    }
}

void fill_error(const RegRefusal &refusal, size_t line, RegFileError *error) {
    error->line = line;
    error->reason = reg_refusal_text(refusal);
}

template <typename Unit>
RegFileLoadResult load_units(const Unit *file, size_t units, size_t start, const RegFileLoadTarget &target,
                             RegFileError *error) {
    const Unit *body = nullptr;
    uint32_t header_lines = 0;
    bool version_5 = true;
    RegRefusal refusal;
    if (!reg_find_header(file + start, file + units, &body, &header_lines, &version_5, &refusal)) {
        fill_error(refusal, refusal.line, error);
        return REG_FILE_BROKEN;
    }
    const RegFileVersion version = version_5 ? REG_FILE_VERSION_5 : REG_FILE_REGEDIT4;
    const size_t body_at = static_cast<size_t>(body - file);
    std::deque<Part> parts = parse_parts(file, body_at, units, version, target.source_index, &target, false);
    for (const Part &part : parts) {
        if (part.crossed_end) {
            // Hex data joined over a section line: the cut between parts was no cut, so one part it is.
            parts = parse_parts(file, body_at, units, version, target.source_index, &target, true);
            break;
        }
    }
    // The first refusal in file order is the file's: each part parsed as it would within the whole file.
    uint32_t line = header_lines;
    for (const Part &part : parts) {
        if (part.out_of_memory) throw std::bad_alloc();  // as the caller reports it for a load on one thread
        if (part.failed) {
            fill_error(part.refusal, line + part.refusal.line, error);
            return REG_FILE_BROKEN;
        }
        line += part.lines;
    }
    *target.committing = true;
    Committer<Unit> committer(target);
    line = header_lines;
    // Parts built apart are grafted together, up to one that staged sections after its first deletion:
    // what it built apart comes first, its staged sections next, and the parts after it then.
    std::vector<std::pair<Part *, uint32_t>> to_graft;
    for (size_t i = 0; i < parts.size(); ++i) {
        Part &part = parts[i];
        if (part.built_apart) to_graft.emplace_back(&part, line);
        line += part.lines;
        if (part.sections.empty() && i + 1 < parts.size()) continue;
        graft_parts(to_graft, target);
        for (const auto &entry : to_graft) {
            if (entry.first != &part) arena_adopt(target.tree->arena, entry.first->arena);
        }
        to_graft.clear();
        const uint32_t first_line = line - part.lines;
        part.sections.drain([&](const StagedSection &section) { committer.commit_section(section, first_line + section.line); });
        arena_adopt(target.tree->arena, part.arena);
    }
    return REG_FILE_LOADED;
}

}  // namespace

bool reg_file_head_refuses(std::string_view head, uint64_t file_size, RegFileError *error) {
    const bool whole = head.size() == file_size;
    // A head that ends inside a byte-order mark does not tell the encoding yet.
    for (std::string_view mark : {"\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"}) {
        if (!whole && head.size() < mark.size() && mark.substr(0, head.size()) == head) return false;
    }
    RegEncoding encoding;
    size_t start;
    RegRefusal refusal;
    if (!reg_detect_encoding(head.data(), head.size(), file_size, &encoding, &start, &refusal)) {
        fill_error(refusal, refusal.line, error);
        return true;
    }
    const auto judge = [&](const auto *at, const auto *end) {
        using Unit = std::remove_cv_t<std::remove_pointer_t<decltype(at)>>;
        for (size_t number = 1; at < end; ++number) {
            const Unit *feed = reg_scan_line_feed(at, end);
            const RegSpan<Unit> text{at, feed};
            at = feed < end ? feed + 1 : end;
            if (feed == end && !whole) {
                if (reg_may_begin_header(text)) return false;  // the line goes on past the head: it may be one still
            } else {
                const RegSpan<Unit> trimmed = reg_trim(text);
                if (trimmed.empty()) continue;
                if (reg_equals_ascii(trimmed, REG_HEADER_VERSION_5) || reg_equals_ascii(trimmed, REG_HEADER_REGEDIT4))
                    return false;
            }
            error->line = number;
            error->reason = REG_REFUSAL_NO_HEADER;
            return true;
        }
        return false;
    };
    if (encoding != REG_ENCODING_UTF16LE) {
        const uint8_t *units = reinterpret_cast<const uint8_t *>(head.data());
        return judge(units + start, units + head.size());
    }
    // The head's units, copied: it may not start on a unit's boundary.
    std::u16string units((head.size() - start) / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(head[start + 2 * i]) |
                                         static_cast<unsigned char>(head[start + 2 * i + 1]) << 8);
    const uint16_t *begin = reinterpret_cast<const uint16_t *>(units.data());
    return judge(begin, begin + units.size());
}

RegFileLoadResult reg_file_load(std::string_view bytes, const RegFileLoadTarget &target, RegFileError *error) {
    RegEncoding encoding;
    size_t start;
    RegRefusal refusal;
    if (!reg_detect_encoding(bytes.data(), bytes.size(), bytes.size(), &encoding, &start, &refusal)) {
        fill_error(refusal, refusal.line, error);
        return REG_FILE_BROKEN;
    }
    if (encoding == REG_ENCODING_UTF16LE) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        error->line = 1;
        error->reason = "UTF-16 files are read on little-endian machines only";
        return REG_FILE_BROKEN;
#endif
        // The mapping starts on a page, so the units after the two-byte mark are aligned.
        if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(uint16_t) != 0) {
            error->line = 1;
            error->reason = "the file's bytes do not start on a 16-bit boundary in memory";
            return REG_FILE_BROKEN;
        }
        return load_units(reinterpret_cast<const uint16_t *>(bytes.data()), bytes.size() / 2, 1, target, error);
    }
    return load_units(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), start, target, error);
}

namespace {

// Gathers the values of a value's lines, as reg_file_read_value_lines reads them.
template <typename Unit>
struct ValueLinesSink {
    bool version_5;
    RegFileValueRead *out;
    int values = 0;

    void section(const RegSection<Unit> &) {}
    bool keeps_hex_bytes(uint32_t) const { return true; }
    void value_of(const RegValue<Unit> &parsed) {
        out->name = reg_decode_string(parsed.name, true);
        out->odd_text_byte = false;
        out->data.clear();
        switch (parsed.form) {
            case REG_DATA_DELETE:
                return;
            case REG_DATA_TEXT:
                out->type = REG_SZ;
                out->form = REG_FORM_STRING;
                out->data = reg_decode_string(parsed.data, true) + std::string(1, '\0');
                break;
            case REG_DATA_DWORD:
                out->type = REG_DWORD;
                out->form = REG_FORM_DWORD;
                for (int shift = 0; shift < 32; shift += 8) out->data += static_cast<char>(parsed.number >> shift & 0xFF);
                break;
            case REG_DATA_HEX: {
                out->type = parsed.type;
                out->form = REG_FORM_HEX;
                out->data = *parsed.bytes;
                const bool text_type = parsed.type == REG_SZ || parsed.type == REG_EXPAND_SZ || parsed.type == REG_MULTI_SZ;
                if (text_type && version_5) {
                    out->odd_text_byte = out->data.size() % 2 != 0;
                    out->data = utf16le_to_utf8(out->data);
                }
                break;
            }
        }
        ++values;
    }
    void value(const RegValue<Unit> &parsed) {
        if (parsed.form == REG_DATA_DELETE) {
            values += 2;  // no value, and not one to stand in for one
            return;
        }
        value_of(parsed);
    }
};

template <typename Unit>
bool read_value_units(const Unit *units, size_t count, bool version_5, RegFileValueRead *value) {
    ValueLinesSink<Unit> sink{version_5, value, 0};
    RegBodyParser<Unit, ValueLinesSink<Unit>> parser(units, units + count, sink);
    parser.in_section = true;  // the lines stand in a section of their key
    return parser.run() && sink.values == 1;
}

}  // namespace

bool reg_file_read_value_lines(RegFileEncoding encoding, RegFileVersion version, std::string_view lines,
                               RegFileValueRead *value) {
    const bool version_5 = version == REG_FILE_VERSION_5;
    if (encoding != REG_FILE_UTF16LE)
        return read_value_units(reinterpret_cast<const uint8_t *>(lines.data()), lines.size(), version_5, value);
    std::vector<uint16_t> units(lines.size() / 2);
    if (!units.empty()) memcpy(units.data(), lines.data(), units.size() * 2);
    return read_value_units(units.data(), units.size(), version_5, value);
}

void reg_file_decode_data(const RegistryValue &value, std::string *out) {
    // The list was checked when the file was loaded: every token is one or two hex digits, commas part
    // them, and blanks, backslashes and line ends stand only between tokens or at a line's end, where a
    // token may be cut in two. So one pass that gathers digits up to each comma reads it as the check did.
    out->resize(value.data_length / 2 + 2);  // at least two characters a byte, and a last digit alone
    char *bytes = &(*out)[0];
    char *stop = bytes;
    const auto decode = [&](auto *at, auto *end) {
        uint32_t byte = 0;
        bool digits = false;
        for (; at < end; ++at) {
            if (!digits) {
                // Runs of "xx,", nearly all of a list.
                while (end - at >= 3) {
                    const int high = reg_hex_digit(at[0]), low = reg_hex_digit(at[1]);
                    if ((high | low) < 0 || at[2] != ',') break;
                    *stop++ = static_cast<char>(high << 4 | low);
                    at += 3;
                }
                if (at == end) break;
            }
            const int digit = reg_hex_digit(*at);
            if (digit >= 0) {
                byte = byte << 4 | static_cast<uint32_t>(digit);
                digits = true;
            } else if (*at == ',') {
                if (digits) *stop++ = static_cast<char>(byte);
                byte = 0;
                digits = false;
            }
        }
        if (digits) *stop++ = static_cast<char>(byte);
    };
    if (value.source_flags & FORM_UTF16_UNITS) {
        const uint16_t *begin = reinterpret_cast<const uint16_t *>(value.data);
        decode(begin, begin + value.data_length / 2);
    } else {
        const uint8_t *begin = reinterpret_cast<const uint8_t *>(value.data);
        decode(begin, begin + value.data_length);
    }
    out->resize(static_cast<size_t>(stop - bytes));
    if (value.source_flags & FORM_UTF16_DATA) *out = utf16le_to_utf8(*out);
}
