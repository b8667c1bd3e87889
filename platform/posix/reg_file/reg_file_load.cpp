// Loading a .reg file into the tree at the speed of a text search.
//
// The file is mapped, not copied, and parsed once, straight from its own code units (bytes of a UTF-8
// file, 16-bit units of a UTF-16LE one): only names and string data, what a search reads, are decoded to
// UTF-8; other hex data are checked and left in the file, as a span of its text that reg_file_decode_data
// reads when RegEnumValueA asks. Line ends are found with memchr, a block at a time; section lines and the
// runs of "xx," that make up most hex lists are checked 8 or 16 units at a time where there is SSE2.
//
// Staging: the parse fills staging records (one per section, with its values' records in an arena) and
// touches nothing else. Only when the whole file has parsed without an error are the records committed to
// the tree, in file order, with the same merge the event parser's caller makes (later entries win, [-key]
// and "name"=- apply where they stand), so a broken file still contributes nothing. A file with a syntax
// error is parsed again by reg_file_parse, which words the error and its line.
//
// Threads: a large file is split at section lines (a line that begins with "[" after one that does not
// continue hex data), each part parsed by a thread of its own into staging of its own; the parse of one
// part depends on nothing before it but the header's version. A part without deletions (an export has
// none) is then committed by the same thread into a tree of its own (build_apart), which is grafted into
// the registry's tree once the whole file has proved valid, part after part in file order (graft_part):
// keys the registry has already are merged as a commit of the part's sections would change them, all
// others are moved in with their subtrees. A part with deletions is committed to the registry's tree in its
// turn, section by section. Either way the result is the one thread's, byte for byte.
//
// Commit: a section is resolved from the one before it, since exports write parents before children: the
// path parts that it shares with the previous section are found by comparing the raw text, and only the
// parts after them are looked up (or made). The values of a new key become its value array as they are,
// without a copy.
//
// Cost: O(file size) for the parse and O(sections + values) for the commit, both spread over the threads,
// and O(keys that parts share) for the grafting. Memory: the tree's records, names and decoded texts; the
// staging records of the sections (32 bytes each), given back as the commit passes them.
//
// Constructs this parser does not serve (hex data whose line ends in two backslashes, a big-endian host's
// view of UTF-16) are loaded by the event parser instead (reg_file_load_reference), with the same result.
#include <sys/mman.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdio>
#include <deque>
#include <unordered_set>
#include <utility>
#include <cstring>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/posix/reg_file/reg_file.h"
#include "platform/posix/text_encoding.h"
#include "platform/posix/tree/registry_source.h"

RegFileLoadTuning reg_file_load_tuning;

namespace {

// Flags on a value whose data stay in the file (RegistryValue::source_flags).
constexpr uint8_t FORM_UTF16_UNITS = 1;  // the file's text is UTF-16LE
constexpr uint8_t FORM_UTF16_DATA = 2;   // the bytes are UTF-16LE text, handed out as UTF-8

constexpr size_t KEY_DEPTH_LIMIT = 512;  // as the event parser refuses deeper sections

// Where the keys of HKEY_CLASSES_ROOT lie below HKEY_LOCAL_MACHINE.
const char *const CLASSES_PATH[] = {"SOFTWARE", "Classes"};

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
    bool has_deletions = false; // [-key] sections or "name"=- lines: committed in file order to the whole tree
    // A part without deletions is committed by its own thread into a tree of its own, grafted into the
    // registry's tree afterwards, in file order.
    bool built_apart = false;
    RegistryTree apart;
    std::unordered_set<const RegistryKey *> apart_spelled;
    std::vector<std::pair<uint32_t, std::string>> unknown_roots;  // noted apart: line within the part, name
    uint32_t lines = 0;         // physical lines in the part
    uint32_t first_line = 0;    // 0-based line number of its first line in the file
    bool failed = false;        // a syntax error: the event parser tells which
    bool unsupported = false;   // a construct for the event parser
    RegistryArena arena;
    StagingList sections;
};


template <typename Unit>
bool is_blank(Unit c) {
    return c == ' ' || c == '\t' || c == '\r';
}

int hex_digit(uint32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

uint32_t upper_unit(uint32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

template <typename Unit>
struct Span {
    const Unit *begin;
    const Unit *end;
    size_t size() const { return static_cast<size_t>(end - begin); }
    bool empty() const { return begin == end; }
    Unit back() const { return end[-1]; }
};

template <typename Unit>
Span<Unit> trim(Span<Unit> text) {
    while (text.begin < text.end && is_blank(*text.begin)) ++text.begin;
    while (text.end > text.begin && is_blank(text.end[-1])) --text.end;
    return text;
}

template <typename Unit>
bool equals_ascii(Span<Unit> text, const char *ascii) {
    const size_t length = strlen(ascii);
    if (text.size() != length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (text.begin[i] != static_cast<unsigned char>(ascii[i])) return false;
    }
    return true;
}

template <typename Unit>
bool starts_with_nocase(Span<Unit> text, const char *ascii) {
    const size_t length = strlen(ascii);
    if (text.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (upper_unit(text.begin[i]) != upper_unit(static_cast<unsigned char>(ascii[i]))) return false;
    }
    return true;
}

// The next line feed at or after `from`, or `end`.
const uint8_t *find_line_feed(const uint8_t *from, const uint8_t *end) {
    const void *found = memchr(from, '\n', static_cast<size_t>(end - from));
    return found ? static_cast<const uint8_t *>(found) : end;
}

const uint16_t *find_line_feed(const uint16_t *from, const uint16_t *end) {
    // memchr finds the byte 0x0A; it is the unit U+000A when it is a unit's low byte and the high byte is 0.
    const char *bytes = reinterpret_cast<const char *>(from);
    const char *bytes_end = reinterpret_cast<const char *>(end);
    while (bytes < bytes_end) {
        const char *found = static_cast<const char *>(memchr(bytes, '\n', static_cast<size_t>(bytes_end - bytes)));
        if (!found) return end;
        const size_t offset = static_cast<size_t>(found - reinterpret_cast<const char *>(from));
        if (offset % 2 == 0 && found + 1 < bytes_end && found[1] == '\0') return from + offset / 2;
        bytes = found + 1;
    }
    return end;
}

void append_utf8(char **out, uint32_t code_point) {
    char *at = *out;
    if (code_point < 0x80) {
        *at++ = static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        *at++ = static_cast<char>(0xC0 | (code_point >> 6));
        *at++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        *at++ = static_cast<char>(0xE0 | (code_point >> 12));
        *at++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        *at++ = static_cast<char>(0xF0 | (code_point >> 18));
        *at++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        *at++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (code_point & 0x3F));
    }
    *out = at;
}

// Decodes `text` to UTF-8 at `out` (room for 3 bytes per unit), resolving the escapes \\ and \" when asked.
// Returns the end of what was written. Surrogate pairs become one code point, lone surrogates their three-
// byte form, as utf16le_to_utf8 does.
char *decode_text(Span<uint8_t> text, bool escapes, char *out) {
    for (const uint8_t *at = text.begin; at < text.end; ++at) {
        if (escapes && *at == '\\' && at + 1 < text.end && (at[1] == '\\' || at[1] == '"')) ++at;
        *out++ = static_cast<char>(*at);
    }
    return out;
}

// Block scans with SSE2, for what takes most of a parse's time: section lines (no zero unit), hex lists
// (runs of "xx,": two hex digits and a comma) and the decoding of ASCII names and texts. Where SSE2 is
// missing the scalar loops after them do all of the work, with the same results.
#if defined(__SSE2__)
template <typename Unit>
struct Lanes;

template <>
struct Lanes<uint8_t> {
    static constexpr size_t COUNT = 16;
    static __m128i splat(int c) { return _mm_set1_epi8(static_cast<char>(c)); }
    static __m128i equal(__m128i a, __m128i b) { return _mm_cmpeq_epi8(a, b); }
    static __m128i at_most(__m128i a, int limit) { return _mm_cmpeq_epi8(_mm_subs_epu8(a, splat(limit)), _mm_setzero_si128()); }
    static __m128i minus(__m128i a, int c) { return _mm_sub_epi8(a, splat(c)); }
};

template <>
struct Lanes<uint16_t> {
    static constexpr size_t COUNT = 8;
    static __m128i splat(int c) { return _mm_set1_epi16(static_cast<short>(c)); }
    static __m128i equal(__m128i a, __m128i b) { return _mm_cmpeq_epi16(a, b); }
    static __m128i at_most(__m128i a, int limit) { return _mm_cmpeq_epi16(_mm_subs_epu16(a, splat(limit)), _mm_setzero_si128()); }
    static __m128i minus(__m128i a, int c) { return _mm_sub_epi16(a, splat(c)); }
};

template <typename Unit>
__m128i load_lanes(const Unit *at) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at)); }

// All-ones lanes where a triple's comma stands, in block 0, 1 or 2 of the three that hold 3 * COUNT units.
template <typename Unit>
__m128i comma_lanes(int block) {
    alignas(16) Unit lanes[Lanes<Unit>::COUNT];
    for (size_t i = 0; i < Lanes<Unit>::COUNT; ++i) lanes[i] = (block * Lanes<Unit>::COUNT + i) % 3 == 2 ? Unit(~Unit(0)) : 0;
    return _mm_load_si128(reinterpret_cast<const __m128i *>(lanes));
}

// All-ones lanes where the unit is a hex digit.
template <typename Unit>
__m128i hex_digit_lanes(__m128i units) {
    using L = Lanes<Unit>;
    const __m128i decimal = L::at_most(L::minus(units, '0'), 9);
    const __m128i letter = L::at_most(L::minus(_mm_or_si128(units, L::splat(0x20)), 'a'), 5);
    return _mm_or_si128(decimal, letter);
}
#endif

// Copies the units at *at to *out, 8 at a time, while they are ASCII and (when escapes count) no backslash;
// moves both on past what it copied.
void copy_plain_ascii(const uint16_t **at, const uint16_t *end, bool escapes, char **out) {
#if defined(__SSE2__)
    using L = Lanes<uint16_t>;
    while (end - *at >= static_cast<ptrdiff_t>(L::COUNT)) {
        const __m128i units = load_lanes(*at);
        if (_mm_movemask_epi8(L::at_most(units, 0x7F)) != 0xFFFF) return;
        if (escapes && _mm_movemask_epi8(L::equal(units, L::splat('\\'))) != 0) return;
        _mm_storel_epi64(reinterpret_cast<__m128i *>(*out), _mm_packus_epi16(units, units));
        *at += L::COUNT;
        *out += L::COUNT;
    }
#else
    (void)at;
    (void)end;
    (void)escapes;
    (void)out;
#endif
}

char *decode_text(Span<uint16_t> text, bool escapes, char *out) {
    for (const uint16_t *at = text.begin; at < text.end; ++at) {
        copy_plain_ascii(&at, text.end, escapes, &out);
        if (at == text.end) break;
        uint32_t unit = *at;
        if (unit < 0x80) {
            if (escapes && unit == '\\' && at + 1 < text.end && (at[1] == '\\' || at[1] == '"')) unit = *++at;
            *out++ = static_cast<char>(unit);
            continue;
        }
        if (unit >= 0xD800 && unit < 0xDC00 && at + 1 < text.end && at[1] >= 0xDC00 && at[1] < 0xE000) {
            unit = 0x10000 + ((unit - 0xD800) << 10) + (at[1] - 0xDC00u);
            ++at;
        }
        append_utf8(&out, unit);
    }
    return out;
}

// The value of each hex digit among the first 128 code points, -1 for every other character.
struct HexDigitTable {
    int8_t value[128];
    HexDigitTable() {
        for (int c = 0; c < 128; ++c) value[c] = static_cast<int8_t>(hex_digit(static_cast<uint32_t>(c)));
    }
};
const HexDigitTable HEX_DIGITS;

template <typename Unit>
int digit_of(Unit c) {
    return static_cast<uint32_t>(c) < 128 ? HEX_DIGITS.value[static_cast<uint32_t>(c)] : -1;
}


// The number of "xx," triples that begin at `at`, counted a block of them at a time; the caller goes on
// with its own loop where this one stops (before a block with anything else, or near `end`).
template <typename Unit>
size_t hex_triples_ahead(const Unit *at, const Unit *end) {
    size_t triples = 0;
#if defined(__SSE2__)
    using L = Lanes<Unit>;
    static const __m128i commas[3] = {comma_lanes<Unit>(0), comma_lanes<Unit>(1), comma_lanes<Unit>(2)};
    const __m128i comma = L::splat(',');
    while (static_cast<size_t>(end - at) >= 3 * L::COUNT) {
        __m128i good = _mm_set1_epi8(-1);
        for (int block = 0; block < 3; ++block) {
            const __m128i units = load_lanes(at + block * L::COUNT);
            const __m128i wanted = _mm_or_si128(_mm_and_si128(commas[block], L::equal(units, comma)),
                                                _mm_andnot_si128(commas[block], hex_digit_lanes<Unit>(units)));
            good = _mm_and_si128(good, wanted);
        }
        if (_mm_movemask_epi8(good) != 0xFFFF) break;
        triples += L::COUNT;
        at += 3 * L::COUNT;
    }
#else
    (void)at;
    (void)end;
#endif
    return triples;
}

// True when the text holds a zero unit (in a section line: a zero byte in a key name).
template <typename Unit>
bool has_zero_unit(Span<Unit> text) {
    const Unit *at = text.begin;
#if defined(__SSE2__)
    using L = Lanes<Unit>;
    for (; static_cast<size_t>(text.end - at) >= L::COUNT; at += L::COUNT) {
        if (_mm_movemask_epi8(L::equal(load_lanes(at), _mm_setzero_si128())) != 0) return true;
    }
#endif
    for (; at < text.end; ++at) {
        if (*at == 0) return true;
    }
    return false;
}

// Reads hex lists ("01,ab,...") as the event parser does: pieces of lines joined, then split at commas,
// each piece trimmed of blanks and made of one or two hex digits. `add` gets each byte. Runs of "xx,", what
// exports hold, take a short path of their own.
struct HexTokens {
    int digits = 0;         // digits in the current token; 3 means too many
    bool closed = false;    // a blank came after the token's digits
    bool bad = false;       // a character that is no hex digit
    uint32_t value = 0;

    template <typename Unit, typename Add>
    bool feed(Span<Unit> piece, Add &&add) {
        const Unit *at = piece.begin;
        while (at < piece.end) {
            if (digits == 0 && !closed && !bad) {
                while (piece.end - at >= 3) {
                    const int high = digit_of(at[0]), low = digit_of(at[1]);
                    if ((high | low) < 0 || at[2] != ',') break;
                    add(static_cast<char>(high << 4 | low));
                    at += 3;
                }
                if (at == piece.end) break;
            }
            const uint32_t c = *at++;
            if (c == ',') {
                if (!end_token(add)) return false;
                continue;
            }
            if (is_blank(c)) {
                if (digits > 0) closed = true;
                continue;
            }
            const int digit = digit_of(c);
            if (digit < 0 || closed) {
                bad = true;
                continue;
            }
            value = value << 4 | static_cast<uint32_t>(digit);
            if (digits < 3) ++digits;
        }
        return true;
    }

    // As feed, for a caller that only counts the bytes: runs of "xx," are counted a block at a time.
    template <typename Unit>
    bool feed_counting(Span<Unit> piece, size_t *count) {
        if (digits == 0 && !closed && !bad) {
            const size_t triples = hex_triples_ahead(piece.begin, piece.end);
            *count += triples;
            piece.begin += 3 * triples;
        }
        return feed(piece, [count](char) { ++*count; });
    }

    template <typename Add>
    bool end_token(Add &&add) {
        if (bad || digits == 0 || digits > 2) return false;
        add(static_cast<char>(value));
        digits = 0;
        closed = false;
        value = 0;
        return true;
    }

    // The end of the list: what follows the last comma may be blank.
    template <typename Add>
    bool finish(Add &&add) {
        if (digits == 0 && !bad) return true;
        return end_token(add);
    }
};

// What gather_hex is given to check a hex list without keeping its bytes: it only counts them, a block at a time.
struct ByteCount {
    size_t count = 0;
    void operator()(char) { ++count; }
};

template <typename Unit>
struct PartParser {
    Part &part;
    const Unit *at;
    const Unit *end;
    RegFileVersion version;
    uint16_t source_index;
    bool in_section = false;
    bool ignoring_values = false;
    std::vector<RegistryValue> pending;  // values of the current section
    std::string scratch;

    PartParser(Part &part_, const Unit *file, RegFileVersion version_, uint16_t source_index_)
        : part(part_), at(file + part_.begin), end(file + part_.end), version(version_), source_index(source_index_) {}

    bool next_line(Span<Unit> *line) {
        if (at >= end) return false;
        const Unit *feed = find_line_feed(at, end);
        *line = {at, feed};
        at = feed < end ? feed + 1 : end;
        ++part.lines;
        return true;
    }

    const char *copy_text(Span<Unit> text, bool escapes, uint32_t *length, bool terminate_data = false) {
        const size_t room = text.size() * 3 + 2;
        char *copy = static_cast<char *>(arena_allocate_unaligned(part.arena, room));
        char *stop = decode_text(text, escapes, copy);
        if (terminate_data) *stop++ = '\0';
        *length = static_cast<uint32_t>(stop - copy);
        *stop = '\0';
        arena_shrink_last(part.arena, copy, room, static_cast<size_t>(stop - copy) + 1);
        return copy;
    }

    void close_section() {
        if (part.sections.empty()) return;
        StagedSection &section = part.sections.back();
        section.value_count = static_cast<uint32_t>(pending.size());
        if (!pending.empty()) {
            section.values = static_cast<RegistryValue *>(arena_allocate(part.arena, pending.size() * sizeof(RegistryValue)));
            memcpy(static_cast<void *>(section.values), pending.data(), pending.size() * sizeof(RegistryValue));
        }
        pending.clear();
    }

    bool parse_section(Span<Unit> text) {
        if (text.back() != ']') return false;
        if (has_zero_unit(text)) return false;  // a zero byte in a key name
        close_section();
        Span<Unit> inner{text.begin + 1, text.end - 1};
        StagedSection section{};
        section.kind = STAGED_SECTION;
        section.line = part.lines - 1;
        if (!inner.empty() && *inner.begin == '-') {
            section.kind = STAGED_DELETE_KEY;
            ++inner.begin;
        }
        const Unit *slash = inner.begin;
        while (slash < inner.end && *slash != '\\') ++slash;
        const Span<Unit> root_name{inner.begin, slash};
        if (root_name.empty()) return false;
        const RootName *named = root_name_find_units(root_name.begin, root_name.end);
        const int found_root = named ? tree_root_of(*named) : -1;
        in_section = true;
        if (found_root < 0) {
            ignoring_values = true;
            section.kind = STAGED_UNKNOWN_ROOT;
            section.path = reinterpret_cast<const char *>(root_name.begin);
            section.units = static_cast<uint32_t>(root_name.size());
            part.sections.push_back(section);
            return true;
        }
        const Unit *path = slash < inner.end ? slash + 1 : inner.end;
        // A path of more parts than the limit has a backslash and a name for each: a shorter line has fewer.
        if (section.kind == STAGED_SECTION && inner.size() > 2 * KEY_DEPTH_LIMIT) {
            size_t depth = 0;
            for (const Unit *c = path; c < inner.end;) {
                const Unit *stop = c;
                while (stop < inner.end && *stop != '\\') ++stop;
                if (stop > c) ++depth;
                c = stop + 1;
            }
            if (depth > KEY_DEPTH_LIMIT) return false;
        }
        ignoring_values = section.kind == STAGED_DELETE_KEY;
        part.has_deletions |= section.kind == STAGED_DELETE_KEY;
        section.root = static_cast<uint8_t>(found_root);
        section.path = reinterpret_cast<const char *>(path);
        section.units = static_cast<uint32_t>(inner.end - path);
        part.sections.push_back(section);
        return true;
    }

    // Finds the closing quote of the quoted text at text.begin[0] == '"'; *inside gets what is between the
    // quotes, *rest what follows. Only \\ and \" are escapes; any other backslash stands for itself.
    static bool find_quoted(Span<Unit> text, Span<Unit> *inside, Span<Unit> *rest) {
        for (const Unit *c = text.begin + 1; c < text.end; ++c) {
            if (*c == '"') {
                *inside = {text.begin + 1, c};
                *rest = {c + 1, text.end};
                return true;
            }
            if (*c == '\\' && c + 1 < text.end && (c[1] == '\\' || c[1] == '"')) ++c;
        }
        return false;
    }

    // Checks a hex list that starts with `first` (after "hex...:") and may continue over the next lines.
    // Bytes go to `add`; *span gets the list's text in the file, from `first` to the end of its last line.
    template <typename Add>
    bool gather_hex(Span<Unit> first, Add &&add, Span<Unit> *span) {
        HexTokens tokens;
        Span<Unit> piece = trim(first);
        span->begin = first.begin;
        for (;;) {
            span->end = piece.end > span->begin ? piece.end : span->begin;
            const bool continues = !piece.empty() && piece.back() == '\\';
            if (continues) {
                --piece.end;
                if (!piece.empty() && piece.back() == '\\') {
                    part.unsupported = true;  // the event parser's joining of such lines is its own
                    return false;
                }
            }
            if constexpr (std::is_same_v<std::decay_t<Add>, ByteCount>) {
                if (!tokens.feed_counting(piece, &add.count)) return false;
            } else if (!tokens.feed(piece, add)) {
                return false;
            }
            if (!continues) break;
            Span<Unit> line;
            if (!next_line(&line)) return false;  // hex data continue past the end of the file
            piece = trim(line);
        }
        return tokens.finish(add);
    }

    bool parse_value(Span<Unit> text) {
        if (!in_section) return false;
        RegistryValue value{};
        Span<Unit> name{text.begin, text.begin}, rest;
        if (*text.begin == '@') {
            rest = {text.begin + 1, text.end};
        } else if (!find_quoted(text, &name, &rest)) {
            return false;
        }
        for (const Unit *c = name.begin; c < name.end; ++c) {
            if (*c == 0) return false;  // a zero byte in a value name
        }
        rest = trim(rest);
        if (rest.empty() || *rest.begin != '=') return false;
        rest = trim(Span<Unit>{rest.begin + 1, rest.end});
        if (!rest.empty() && *rest.begin == '"') {
            Span<Unit> inside, after;
            if (!find_quoted(rest, &inside, &after) || !trim(after).empty()) return false;
            if (ignoring_values) return true;
            value.data = copy_text(inside, true, &value.data_length, true);
            value.type = REG_SZ;
        } else if (rest.size() == 1 && *rest.begin == '-') {
            if (ignoring_values) return true;
            value.delete_request = true;
        } else if (starts_with_nocase(rest, "dword:")) {
            const Span<Unit> digits{rest.begin + 6, rest.end};
            if (digits.empty() || digits.size() > 8) return false;
            uint32_t number = 0;
            for (const Unit *c = digits.begin; c < digits.end; ++c) {
                const int digit = hex_digit(*c);
                if (digit < 0) return false;
                number = number << 4 | static_cast<uint32_t>(digit);
            }
            if (ignoring_values) return true;
            char *bytes = static_cast<char *>(arena_allocate_unaligned(part.arena, 4));
            for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(number >> (8 * i) & 0xFF);
            value.data = bytes;
            value.data_length = 4;
            value.type = REG_DWORD;
        } else if (starts_with_nocase(rest, "hex")) {
            if (!parse_hex_value({rest.begin + 3, rest.end}, &value)) return false;
            if (ignoring_values) return true;
        } else {
            return false;
        }
        value.name = copy_text(name, true, &value.name_length);
        value.source_index = source_index;
        part.sections.back().has_delete_requests |= value.delete_request;
        part.has_deletions |= value.delete_request;
        pending.push_back(value);
        return true;
    }

    bool parse_hex_value(Span<Unit> after, RegistryValue *value) {
        uint32_t type = REG_BINARY;
        if (!after.empty() && *after.begin == '(') {
            const Unit *close = after.begin;
            while (close < after.end && *close != ')') ++close;
            if (close == after.end) return false;
            const Span<Unit> digits{after.begin + 1, close};
            if (digits.empty() || digits.size() > 8) return false;
            type = 0;
            for (const Unit *c = digits.begin; c < digits.end; ++c) {
                const int digit = hex_digit(*c);
                if (digit < 0) return false;
                type = type << 4 | static_cast<uint32_t>(digit);
            }
            after.begin = close + 1;
        }
        if (after.empty() || *after.begin != ':') return false;
        value->type = type;
        const Span<Unit> first{after.begin + 1, after.end};
        Span<Unit> span;
        const bool searched_text = type == REG_SZ || type == REG_EXPAND_SZ;
        if (searched_text && !ignoring_values) {
            // Texts are what a search reads: decoded now.
            scratch.clear();
            if (!gather_hex(first, [&](char byte) { scratch += byte; }, &span)) return false;
            // An odd last byte is left out, as the event parser leaves it out (see reg_file_read.cpp).
            if (version == REG_FILE_VERSION_5) scratch = utf16le_to_utf8(scratch);
            char *bytes = static_cast<char *>(arena_allocate_unaligned(part.arena, scratch.size()));
            if (!scratch.empty()) memcpy(bytes, scratch.data(), scratch.size());
            value->data = bytes;
            value->data_length = static_cast<uint32_t>(scratch.size());
            return true;
        }
        ByteCount bytes;
        if (!gather_hex(first, bytes, &span)) return false;
        value->data_form = VALUE_DATA_IN_SOURCE;
        value->data = reinterpret_cast<const char *>(span.begin);
        value->data_length = static_cast<uint32_t>(span.size() * sizeof(Unit));
        if (sizeof(Unit) == 2) value->source_flags |= FORM_UTF16_UNITS;
        if (type == REG_MULTI_SZ && version == REG_FILE_VERSION_5) value->source_flags |= FORM_UTF16_DATA;
        return true;
    }

    // Parses the part; false at its first syntax error (or unsupported construct).
    bool run() {
        Span<Unit> line;
        while (next_line(&line)) {
            const Span<Unit> text = trim(line);
            if (text.empty() || *text.begin == ';') continue;
            bool ok;
            if (*text.begin == '[') {
                ok = parse_section(text);
            } else if (*text.begin == '"' || *text.begin == '@') {
                ok = parse_value(text);
            } else {
                ok = false;
            }
            if (!ok) {
                part.failed = !part.unsupported;
                return false;
            }
        }
        close_section();
        return true;
    }
};

// Where the body (what follows the header line) begins, and the file's version; false when the first line
// that is not blank is no header.
template <typename Unit>
bool find_header(const Unit *file, size_t units, size_t start, size_t *body, uint32_t *header_lines,
                 RegFileVersion *version) {
    const Unit *at = file + start, *end = file + units;
    uint32_t lines = 0;
    while (at < end) {
        const Unit *feed = find_line_feed(at, end);
        const Span<Unit> text = trim(Span<Unit>{at, feed});
        at = feed < end ? feed + 1 : end;
        ++lines;
        if (text.empty()) continue;
        if (equals_ascii(text, "Windows Registry Editor Version 5.00")) {
            *version = REG_FILE_VERSION_5;
        } else if (equals_ascii(text, "REGEDIT4")) {
            *version = REG_FILE_REGEDIT4;
        } else {
            return false;
        }
        *body = static_cast<size_t>(at - file);
        *header_lines = lines;
        return true;
    }
    return false;
}

// The start of the first line at or after `from` that begins with "[" and does not continue hex data.
template <typename Unit>
size_t next_section_start(const Unit *file, size_t from, size_t limit) {
    const Unit *first_feed = find_line_feed(file + from, file + limit);
    if (first_feed >= file + limit) return limit;
    size_t at = static_cast<size_t>(first_feed - file) + 1;  // a whole line begins here
    while (at < limit) {
        const Unit *feed = find_line_feed(file + at, file + limit);
        if (feed >= file + limit) return limit;
        const size_t next = static_cast<size_t>(feed - file) + 1;
        if (next < limit && file[next] == '[') {
            // The line before: its last character that is not blank must not be a backslash.
            const Unit *last = feed;
            while (last > file + at && is_blank(last[-1])) --last;
            if (last == file + at || last[-1] != '\\') return next;
        }
        at = next;
    }
    return limit;
}

template <typename Unit>
void build_apart(Part *part, const RegFileLoadTarget *target);

template <typename Unit>
void parse_part(Part *part, const Unit *file, RegFileVersion version, uint16_t source_index,
                const RegFileLoadTarget *build_for) {
    PartParser<Unit> parser(*part, file, version, source_index);
    if (parser.run() && build_for && !part->has_deletions) build_apart<Unit>(part, build_for);
}

// Parses the body into parts, in threads when it is large enough to gain.
template <typename Unit>
std::deque<Part> parse_parts(const Unit *file, size_t body, size_t units, RegFileVersion version,
                             uint16_t source_index, const RegFileLoadTarget *target) {
    const size_t bytes = (units - body) * sizeof(Unit);
    const size_t chunk = std::max<size_t>(reg_file_load_tuning.min_chunk_bytes, 1);
    unsigned threads = reg_file_load_tuning.max_threads ? reg_file_load_tuning.max_threads : usable_processors();
    threads = static_cast<unsigned>(std::min<size_t>({threads, std::max<size_t>(1, bytes / chunk), 64}));
    std::deque<Part> parts;
    size_t begin = body;
    // Smaller blocks for many parts: each part's last block is only partly filled.
    const size_t block_bytes = threads > 1 ? size_t{256} << 10 : size_t{1} << 20;
    for (unsigned i = 1; i <= threads && begin < units; ++i) {
        size_t end = i == threads ? units : next_section_start(file, std::max(begin, body + (units - body) / threads * i), units);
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
    // With several parts each also builds a tree of its own, unless the file turns out to be broken.
    const RegFileLoadTarget *build_for = parts.size() > 1 ? target : nullptr;
    std::vector<std::thread> workers;
    for (size_t i = 1; i < parts.size(); ++i) {
        try {
            workers.emplace_back(parse_part<Unit>, &parts[i], file, version, source_index, build_for);
        } catch (const std::system_error &) {
            parse_part<Unit>(&parts[i], file, version, source_index, build_for);  // no thread to be had
        }
    }
    RegistryArena *own = tree_use_arena(nullptr);
    parse_part<Unit>(&parts[0], file, version, source_index, build_for);
    tree_use_arena(own);
    for (std::thread &worker : workers) worker.join();
    return parts;
}

// Commits the staged parts to the tree, in file order.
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

    std::string_view decode(const Unit *begin, const Unit *end) {
        name.resize(static_cast<size_t>(end - begin) * 3 + 1);
        char *stop = decode_text(Span<Unit>{begin, end}, false, &name[0]);
        name.resize(static_cast<size_t>(stop - &name[0]));
        return name;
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

// Commits the part's sections into a tree of its own, on the part's thread: what the commit would do to
// the registry's tree, but into keys that graft_part then grafts there, so that most of the commit runs in
// the threads too.
template <typename Unit>
void build_apart(Part *part, const RegFileLoadTarget *target) {
    std::swap(part->apart.arena, part->arena);  // the part's records stay where they are
    tree_begin_apart(part->apart);
    RegFileLoadTarget apart = *target;
    apart.tree = &part->apart;
    apart.classes_spelled = &part->apart_spelled;
    Committer<Unit> committer(apart);
    committer.deferred_notes = &part->unknown_roots;
    try {
        part->sections.drain([&](const StagedSection &section) { committer.commit_section(section, section.line); });
        part->built_apart = true;
    } catch (const std::bad_alloc &) {
        part->failed = true;  // the load reports it as the file's failure
    }
    tree_use_arena(nullptr);
}

// Merges key `from` of a part's own tree into `into`, the registry tree's key of the same place, as
// committing the part's sections there would: its section's marks, its values in their order, and its
// subkeys, merged where the registry has them already and grafted where it does not.
void merge_key(RegistryKey *into, RegistryKey *from, const Part &part, const RegFileLoadTarget &target) {
    if (from->section_source) {
        into->section_source = from->section_source;
        if (part.apart_spelled.count(from)) {
            target.classes_spelled->insert(into);
            into->classes_spelled = true;
        } else if (into->classes_spelled) {
            target.classes_spelled->erase(into);
        }
    }
    if (from->access == KEY_ACCESS_READ_ONLY && into->access == KEY_ACCESS_FULL) into->access = KEY_ACCESS_READ_ONLY;
    for (uint32_t i = 0; i < from->value_count; ++i) {
        if (!from->values[i].deleted) key_set_value_record(into, from->values[i]);
    }
    for (uint32_t i = 0; i < from->child_count; ++i) {
        RegistryKey *child = from->children[i];
        if (RegistryKey *same = key_find_child(into, key_name(child))) {
            merge_key(same, child, part, target);
        } else {
            key_graft_child(into, child);  // new to the registry, with all below it
        }
    }
    from->classes_spelled = false;  // merged, not grafted: graft_part passes it over
    key_release_arrays(from);       // its subkeys and values are the registry's keys' now
}

// Grafts a part built apart into the registry's tree and says its notes, with their lines in the file.
void graft_part(Part &part, const RegFileLoadTarget &target, uint32_t first_line) {
    for (const auto &note : part.unknown_roots) {
        if (target.unknown_roots->insert(upper_ascii(note.second)).second) {
            fprintf(stderr, "%s:%u: unknown root key %s; its sections are skipped\n", target.path->c_str(),
                    first_line + note.first + 1, note.second.c_str());
        }
    }
    arena_adopt(target.tree->arena, part.apart.arena);  // first, so that merged keys' arrays go back to it
    for (int root = 0; root < ROOT_COUNT; ++root) merge_key(target.tree->roots[root], part.apart.roots[root], part, target);
    // The part's keys last spelled below the classes root that were grafted, not merged, are the registry's
    // own keys now.
    for (const RegistryKey *key : part.apart_spelled) {
        if (key->classes_spelled) target.classes_spelled->insert(key);
    }
}

template <typename Unit>
RegFileLoadResult load_units(const Unit *file, size_t units, size_t start, const RegFileLoadTarget &target) {
    size_t body = 0;
    uint32_t header_lines = 0;
    RegFileVersion version = REG_FILE_VERSION_5;
    if (!find_header(file, units, start, &body, &header_lines, &version)) return REG_FILE_BROKEN;
    std::deque<Part> parts = parse_parts(file, body, units, version, target.source_index, &target);
    // The first part may hold values before any section; every other part begins with a section line.
    for (const Part &part : parts) {
        if (part.unsupported) return REG_FILE_NEEDS_REFERENCE;
        if (part.failed) return REG_FILE_BROKEN;
    }
    *target.committing = true;
    Committer<Unit> committer(target);
    uint32_t line = header_lines;
    for (Part &part : parts) {
        if (part.built_apart) {
            graft_part(part, target, line);
        } else {
            part.sections.drain([&](const StagedSection &section) { committer.commit_section(section, line + section.line); });
            arena_adopt(target.tree->arena, part.arena);
        }
        line += part.lines;
    }
    return REG_FILE_LOADED;
}

}  // namespace

RegFileLoadResult reg_file_load(std::string_view bytes, const RegFileLoadTarget &target) {
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if ((bytes.size() - 2) % 2 != 0) return REG_FILE_BROKEN;
        // The mapping starts on a page, so the units after the two-byte mark are aligned.
        if (reinterpret_cast<uintptr_t>(bytes.data()) % alignof(uint16_t) != 0) return REG_FILE_NEEDS_REFERENCE;
        return load_units(reinterpret_cast<const uint16_t *>(bytes.data()), bytes.size() / 2, 1, target);
#else
        return REG_FILE_NEEDS_REFERENCE;
#endif
    }
    if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') return REG_FILE_BROKEN;
    const size_t start = bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    return load_units(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), start, target);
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
                    const int high = digit_of(at[0]), low = digit_of(at[1]);
                    if ((high | low) < 0 || at[2] != ',') break;
                    *stop++ = static_cast<char>(high << 4 | low);
                    at += 3;
                }
                if (at == end) break;
            }
            const int digit = digit_of(*at);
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

namespace {

// The event parser's merge, as the loader made it before it parsed files itself.
RegistryKey *merge_event(const RegFileLoadTarget &target, RegistryKey *current, const RegFileEvent &event) {
    RegistryTree &tree = *target.tree;
    switch (event.kind) {
        case REG_EVENT_SECTION: {
            RegistryKey *key = section_base(tree, event.root, true);
            for (const std::string &part : *event.key) key = key_add_child(key, part);
            note_spelling(target, event.root, key);
            key->section_source = target.source_index;
            if (!target.writable && key->access == KEY_ACCESS_FULL) key->access = KEY_ACCESS_READ_ONLY;
            return key;
        }
        case REG_EVENT_DELETE_KEY: {
            RegistryKey *key = section_base(tree, event.root, false);
            if (event.key->empty()) {
                fprintf(stderr, "%s:%zu: a root key cannot be deleted; the line is ignored\n", target.path->c_str(),
                        event.first_line + 1);
                return nullptr;
            }
            for (size_t i = 0; key && i + 1 < event.key->size(); ++i) key = key_find_child(key, (*event.key)[i]);
            if (key) key_delete_child(key, event.key->back());
            return nullptr;
        }
        case REG_EVENT_UNKNOWN_ROOT:
            // Said once for each root name: a whole-registry export has thousands of HKEY_CURRENT_CONFIG
            // sections, and one line tells all.
            if (target.unknown_roots->insert(upper_ascii(event.name)).second) {
                fprintf(stderr, "%s:%zu: unknown root key %s; its sections are skipped\n", target.path->c_str(),
                        event.first_line + 1, event.name.c_str());
            }
            return nullptr;
        case REG_EVENT_VALUE:
            key_set_value(current, event.name, event.type, event.data, target.source);
            if (!target.writable && current->access == KEY_ACCESS_FULL) current->access = KEY_ACCESS_READ_ONLY;
            return current;
        case REG_EVENT_DELETE_VALUE:
            key_delete_value(current, event.name);
            return current;
    }
    return current;
}

}  // namespace

bool reg_file_load_reference(std::string_view bytes, const RegFileLoadTarget &target, RegFileError *error) {
    if (!reg_file_parse(bytes, nullptr, {}, error)) return false;
    *target.committing = true;
    RegistryKey *current = nullptr;
    reg_file_parse(bytes, nullptr, [&](const RegFileEvent &event) { current = merge_event(target, current, event); },
                   error);
    return true;
}
