// The grammar of the .reg export format: the one reader of its lines, for the loader, the index, the
// importer and every message about a broken file. Templated over the code unit: uint8_t for REGEDIT4 and
// UTF-8 files, uint16_t for UTF-16LE version-5 files, read in their own units without a copy.
//
// A file is lines, each ending at a line feed (a CR before it is a blank). After any blank lines comes the
// header (reg_find_header); then each line, trimmed of blanks (space, tab, CR), is blank, a ";" comment, a
// section "[key]" or "[-key]", or a value "name"=data / @=data. Data are "text" (escapes \\ and \"), dword:,
// hex: or hex(N): (continued over lines whose text ends in a backslash), or - for a deletion.
//
// RegBodyParser reads the lines after the header and hands each section and value to a sink (see
// RegBodyParser for what it must offer); values of a [-key] section or under an unknown root are checked but
// not handed on. It stops at the first error with the line and a refusal of reg_format.h; nothing is
// decoded unless the sink asks, and the bulk of the work is the first stage's block scans (reg_scan.h).
// One pass, O(units); no read past the end it is given.
//
// Hex lists are joined as lines are read: the list's text so far loses one trailing backslash for every
// line it takes in, and goes on while it still ends in one; so "01,\\" followed by an empty line and "02"
// is the list 01,02. A parser of one part of a file (the loader and the index split large files at section
// lines) sets `ends_file` false; a list that would go on past its part then sets `crossed_end`, and the
// caller reads the file again as one part.
#ifndef HIVEHOUND_FORMAT_REG_GRAMMAR_H
#define HIVEHOUND_FORMAT_REG_GRAMMAR_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "format/reg_format.h"
#include "format/reg_scan.h"
#include "format/root_names.h"

template <typename Unit>
struct RegSpan {
    const Unit *begin;
    const Unit *end;
    size_t size() const { return static_cast<size_t>(end - begin); }
    bool empty() const { return begin == end; }
    Unit back() const { return end[-1]; }
};

template <typename Unit>
inline bool reg_is_blank(Unit c) {
    return c == ' ' || c == '\t' || c == '\r';
}

template <typename Unit>
inline RegSpan<Unit> reg_trim(RegSpan<Unit> text) {
    while (text.begin < text.end && reg_is_blank(*text.begin)) ++text.begin;
    while (text.end > text.begin && reg_is_blank(text.end[-1])) --text.end;
    return text;
}

template <typename Unit>
inline bool reg_equals_ascii(RegSpan<Unit> text, const char *ascii) {
    size_t i = 0;
    for (; ascii[i]; ++i) {
        if (text.begin + i >= text.end || text.begin[i] != static_cast<unsigned char>(ascii[i])) return false;
    }
    return text.begin + i == text.end;
}

template <typename Unit>
inline bool reg_starts_with_nocase(RegSpan<Unit> text, const char *ascii) {
    const auto upper = [](uint32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    for (size_t i = 0; ascii[i]; ++i) {
        if (text.begin + i >= text.end) return false;
        if (upper(static_cast<uint32_t>(text.begin[i])) != upper(static_cast<unsigned char>(ascii[i]))) return false;
    }
    return true;
}

// Reads 1 to `max_digits` hex digits as a number; false for anything else.
template <typename Unit>
inline bool reg_hex_number(RegSpan<Unit> digits, size_t max_digits, uint32_t *number) {
    if (digits.empty() || digits.size() > max_digits) return false;
    uint32_t result = 0;
    for (const Unit *c = digits.begin; c < digits.end; ++c) {
        const int digit = reg_hex_digit(*c);
        if (digit < 0) return false;
        result = result << 4 | static_cast<uint32_t>(digit);
    }
    *number = result;
    return true;
}

// Appends code point `code_point` as UTF-8 at *out and moves it on.
inline void reg_append_utf8(char **out, uint32_t code_point) {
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

// Decodes `text` to UTF-8 at `out` (room for 3 bytes a unit), resolving the escapes \\ and \" when asked;
// returns the end of what was written. Bytes are taken as they are; of 16-bit units, surrogate pairs become
// one code point and lone surrogates their three-byte form.
inline char *reg_decode_text(RegSpan<uint8_t> text, bool escapes, char *out) {
    for (const uint8_t *at = text.begin; at < text.end; ++at) {
        if (escapes && *at == '\\' && at + 1 < text.end && (at[1] == '\\' || at[1] == '"')) ++at;
        *out++ = static_cast<char>(*at);
    }
    return out;
}

// Copies the units at *at to *out, a block at a time, while they are ASCII and (when escapes count) no
// backslash; moves both on past what it copied. Without SSE2 it copies nothing and the caller's loop does.
inline void reg_copy_plain_ascii(const uint16_t **at, const uint16_t *end, bool escapes, char **out) {
#if defined(__SSE2__)
    using L = RegLanes<uint16_t>;
    while (end - *at >= static_cast<ptrdiff_t>(L::COUNT)) {
        const __m128i units = reg_load_lanes(*at);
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

// After reg_copy_plain_ascii has copied `text` from its start up to *at, with less than a block left: when
// the last block of the text, which overlaps what was copied, is plain too, copies it and ends the text.
// A plain text of a block or more (most names and texts) is so copied without a loop over its last units.
inline void reg_copy_plain_tail(RegSpan<uint16_t> text, const uint16_t **at, bool escapes, char **out) {
#if defined(__SSE2__)
    using L = RegLanes<uint16_t>;
    if (*at == text.end || text.size() < L::COUNT || static_cast<size_t>(text.end - *at) >= L::COUNT) return;
    const __m128i units = reg_load_lanes(text.end - L::COUNT);
    if (_mm_movemask_epi8(L::at_most(units, 0x7F)) != 0xFFFF) return;
    if (escapes && _mm_movemask_epi8(L::equal(units, L::splat('\\'))) != 0) return;
    char *last_block = *out - (L::COUNT - static_cast<size_t>(text.end - *at));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(last_block), _mm_packus_epi16(units, units));
    *out = last_block + L::COUNT;
    *at = text.end;
#else
    (void)text;
    (void)at;
    (void)escapes;
    (void)out;
#endif
}

inline char *reg_decode_text(RegSpan<uint16_t> text, bool escapes, char *out) {
    const uint16_t *start = text.begin;
    reg_copy_plain_ascii(&start, text.end, escapes, &out);
    reg_copy_plain_tail(text, &start, escapes, &out);
    for (const uint16_t *at = start; at < text.end; ++at) {
        reg_copy_plain_ascii(&at, text.end, escapes, &out);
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
        reg_append_utf8(&out, unit);
    }
    return out;
}

// The same into a string.
template <typename Unit>
inline std::string reg_decode_string(RegSpan<Unit> text, bool escapes) {
    std::string out(text.size() * 3, '\0');
    char *stop = reg_decode_text(text, escapes, out.empty() ? nullptr : &out[0]);
    out.resize(out.empty() ? 0 : static_cast<size_t>(stop - &out[0]));
    return out;
}

// Why a file is refused, and where: `line` is 1-based in the lines that the reader was given. `reason` is
// one of reg_format.h's refusals, or, when `bad_byte` is set, the refusal is of the byte `token` of hex data
// (as UTF-8): "bad byte "<token>" in hex data". Callers compare `reason` with the refusals by address.
struct RegRefusal {
    size_t line = 0;
    const char *reason = nullptr;
    bool bad_byte = false;
    std::string token;
};

// The words of a refusal, as every reader says them after the file's name and line.
inline std::string reg_refusal_text(const RegRefusal &refusal) {
    if (refusal.bad_byte) return "bad byte \"" + refusal.token + "\" in hex data";
    return refusal.reason ? refusal.reason : "";
}

// A file's form, from its first bytes.
enum RegEncoding { REG_ENCODING_UTF8, REG_ENCODING_UTF8_BOM, REG_ENCODING_UTF16LE };

// The encoding that the byte-order mark at the start of `bytes` names, and the bytes it takes. False, with
// *refusal, for what is not read at all: a UTF-16 big-endian file, or a UTF-16LE one whose `file_size`
// leaves an odd byte.
inline bool reg_detect_encoding(const char *bytes, size_t size, uint64_t file_size, RegEncoding *encoding,
                                size_t *mark_bytes, RegRefusal *refusal) {
    *encoding = REG_ENCODING_UTF8;
    *mark_bytes = 0;
    if (size >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        *encoding = REG_ENCODING_UTF16LE;
        *mark_bytes = 2;
    } else if (size >= 3 && bytes[0] == '\xEF' && bytes[1] == '\xBB' && bytes[2] == '\xBF') {
        *encoding = REG_ENCODING_UTF8_BOM;
        *mark_bytes = 3;
    } else if (size >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') {
        refusal->line = 1;
        refusal->reason = REG_REFUSAL_BIG_ENDIAN;
        return false;
    }
    if (*encoding == REG_ENCODING_UTF16LE && (file_size - *mark_bytes) % 2 != 0) {
        refusal->line = 1;
        refusal->reason = REG_REFUSAL_ODD_UTF16;
        return false;
    }
    return true;
}

// Finds the header line in [at, end), the text after any byte-order mark: the first line that is not blank.
// Gives where the body begins, the lines up to it and whether it is a version-5 header; false, with
// *refusal, when that line is no header or there is none.
template <typename Unit>
inline bool reg_find_header(const Unit *at, const Unit *end, const Unit **body, uint32_t *header_lines,
                            bool *version_5, RegRefusal *refusal) {
    uint32_t lines = 0;
    while (at < end) {
        const Unit *feed = reg_scan_line_feed(at, end);
        const RegSpan<Unit> text = reg_trim(RegSpan<Unit>{at, feed});
        at = feed < end ? feed + 1 : end;
        ++lines;
        if (text.empty()) continue;
        if (reg_equals_ascii(text, REG_HEADER_VERSION_5)) {
            *version_5 = true;
        } else if (reg_equals_ascii(text, REG_HEADER_REGEDIT4)) {
            *version_5 = false;
        } else {
            refusal->line = lines;
            refusal->reason = REG_REFUSAL_NO_HEADER;
            return false;
        }
        *body = at;
        *header_lines = lines;
        return true;
    }
    refusal->line = 1;
    refusal->reason = REG_REFUSAL_EMPTY;
    return false;
}

// True when a first line that begins with `text` (and may go on past it) can still be a header: `text` is
// the start of one, or one followed by blanks alone.
template <typename Unit>
inline bool reg_may_begin_header(RegSpan<Unit> text) {
    while (text.begin < text.end && reg_is_blank(*text.begin)) ++text.begin;
    for (const char *header : {REG_HEADER_VERSION_5, REG_HEADER_REGEDIT4}) {
        size_t i = 0;
        while (header[i] && text.begin + i < text.end && text.begin[i] == static_cast<unsigned char>(header[i])) ++i;
        if (text.begin + i == text.end) return true;  // all of the text is the start of the header
        if (!header[i] && reg_trim(RegSpan<Unit>{text.begin + i, text.end}).empty()) return true;
    }
    return false;
}

// Where a file may be cut into parts that parse alone: the start of the first line after the one at `from`
// that begins with "[" and follows a line whose text does not end in a backslash (`limit` when there is
// none). A hex list can run past such a cut only through empty lines after several backslashes, which the
// parser of the part before it finds (RegBodyParser::crossed_end).
template <typename Unit>
inline size_t reg_next_section_start(const Unit *file, size_t from, size_t limit) {
    const Unit *first_feed = reg_scan_line_feed(file + from, file + limit);
    if (first_feed >= file + limit) return limit;
    size_t at = static_cast<size_t>(first_feed - file) + 1;  // a whole line begins here
    while (at < limit) {
        const Unit *feed = reg_scan_line_feed(file + at, file + limit);
        if (feed >= file + limit) return limit;
        const size_t next = static_cast<size_t>(feed - file) + 1;
        if (next < limit && file[next] == '[') {
            const Unit *last = feed;
            while (last > file + at && reg_is_blank(last[-1])) --last;
            if (last == file + at || last[-1] != '\\') return next;
        }
        at = next;
    }
    return limit;
}

// Reads hex lists ("01,ab,...") as they are joined: pieces of lines, split at commas, each token trimmed of
// blanks and made of one or two hex digits. `add` gets each byte; runs of "xx," take the first stage's
// block scan.
struct RegHexTokens {
    int digits = 0;       // digits in the current token; 3 means too many
    bool closed = false;  // a blank came after the token's digits
    bool bad = false;     // a character that is no hex digit
    uint32_t value = 0;

    template <typename Unit, typename Add>
    bool feed(RegSpan<Unit> piece, Add &&add) {
        const Unit *at = piece.begin;
        while (at < piece.end) {
            if (digits == 0 && !closed && !bad) {
                while (piece.end - at >= 3) {
                    const int high = reg_hex_digit(at[0]), low = reg_hex_digit(at[1]);
                    if ((high | low) < 0 || at[2] != ',') break;
                    add(static_cast<char>(high << 4 | low));
                    at += 3;
                }
                if (at == piece.end) break;
            }
            const uint32_t c = static_cast<uint32_t>(*at++);
            if (c == ',') {
                if (!end_token(add)) return false;
                continue;
            }
            if (reg_is_blank(c)) {
                if (digits > 0) closed = true;
                continue;
            }
            const int digit = reg_hex_digit(c);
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
    bool feed_counting(RegSpan<Unit> piece, size_t *count) {
        if (digits == 0 && !closed && !bad) {
            const size_t triples = reg_scan_hex_triples(piece.begin, piece.end);
            *count += triples;
            piece.begin += 3 * triples;
        }
        return feed(piece, [count](char) { ++*count; });
    }

    // As feed, for a caller that keeps the bytes: runs of "xx," are checked a block at a time, then put at
    // the end of *bytes in one go.
    template <typename Unit>
    bool feed_keeping(RegSpan<Unit> piece, std::string *bytes) {
        if (digits == 0 && !closed && !bad) {
            const size_t triples = reg_scan_hex_triples(piece.begin, piece.end);
            const size_t old = bytes->size();
            bytes->resize(old + triples);
            char *out = &(*bytes)[0] + old;
            for (size_t i = 0; i < triples; ++i, piece.begin += 3)
                out[i] = static_cast<char>(reg_hex_digit(piece.begin[0]) << 4 | reg_hex_digit(piece.begin[1]));
        }
        return feed(piece, [bytes](char byte) { *bytes += byte; });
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

// The refusal of a joined hex list that RegHexTokens would not take: the first token, split at commas and
// trimmed, that is empty or not one or two hex digits.
template <typename Unit>
inline void reg_hex_list_refusal(const std::basic_string<Unit> &list, RegRefusal *refusal) {
    RegSpan<Unit> rest = reg_trim(RegSpan<Unit>{list.data(), list.data() + list.size()});
    while (rest.begin < rest.end) {
        const Unit *comma = rest.begin;
        while (comma < rest.end && *comma != ',') ++comma;
        const RegSpan<Unit> token = reg_trim(RegSpan<Unit>{rest.begin, comma});
        uint32_t byte;
        if (!reg_hex_number(token, 2, &byte)) {
            if (token.empty()) {
                refusal->reason = REG_REFUSAL_HEX_EMPTY_BYTE;
            } else {
                refusal->bad_byte = true;
                refusal->token = reg_decode_string(token, false);
            }
            return;
        }
        rest.begin = comma < rest.end ? comma + 1 : rest.end;
    }
}

enum RegSectionKind { REG_SECTION_KEY, REG_SECTION_DELETE_KEY, REG_SECTION_UNKNOWN_ROOT };

template <typename Unit>
struct RegSection {
    RegSectionKind kind;
    const RootName *root;  // null for REG_SECTION_UNKNOWN_ROOT
    // KEY and DELETE_KEY: the path after the root's name and its backslash, as the file spells it (empty
    // parts, of "A\\B" or a trailing "\", name no key); UNKNOWN_ROOT: the root's name.
    RegSpan<Unit> text;
    uint32_t line;                  // 0-based among the lines the parser read
    const Unit *begin, *end;        // the line, its line end included
};

enum RegDataForm { REG_DATA_TEXT, REG_DATA_DELETE, REG_DATA_DWORD, REG_DATA_HEX };

template <typename Unit>
struct RegValue {
    RegSpan<Unit> name;  // between the quotes, escapes unresolved; empty for @
    RegDataForm form;
    // TEXT: between the quotes, escapes unresolved. HEX: the list's text in the file, from after the colon
    // to the end of its last line's text (blanks, backslashes and line ends stand only between its tokens).
    RegSpan<Unit> data;
    uint32_t type;                  // REG_SZ, REG_DWORD, REG_BINARY or the N of hex(N)
    uint32_t number;                // DWORD: the number
    const std::string *bytes;       // HEX: the bytes, when the sink kept them (else null)
    uint32_t first_line, last_line;  // 0-based among the lines the parser read
    const Unit *begin, *end;         // its lines, the last one's line end included
};

// Reads the lines of [at, end) after the header into `sink`, which offers:
//   void section(const RegSection<Unit> &);
//   bool keeps_hex_bytes(uint32_t type);   // true: the bytes of a hex list of this type are gathered
//   void value(const RegValue<Unit> &);
// `check_data` false reads a file known to parse (the index of a file that the loader took): data are not
// checked and not handed on, only their form and where they end.
template <typename Unit, typename Sink>
struct RegBodyParser {
    const Unit *at;
    const Unit *end;
    Sink &sink;
    bool ends_file = true;   // false: [at, end) is a part of the file, and more follows
    bool check_data = true;
    uint32_t lines = 0;      // lines read
    bool crossed_end = false;  // a hex list went on past `end`, which does not end the file
    RegRefusal refusal;      // after a false run()
    bool in_section = false;       // a section came: values may follow (a reader of one value's lines sets it)
    bool ignoring_values = false;  // after [-key] or under an unknown root
    std::string bytes;       // the last hex list's bytes, when kept
    const RootName *last_root = nullptr;  // the root of the last section of a known root, as it was spelled
    RegSpan<Unit> last_root_name{};

    RegBodyParser(const Unit *from, const Unit *to, Sink &sink_) : at(from), end(to), sink(sink_) {}

    // Reads the body; false at its first error (or a crossed end).
    bool run() {
        RegSpan<Unit> line;
        while (next_line(&line)) {
            const RegSpan<Unit> text = reg_trim(line);
            if (text.empty() || *text.begin == ';') continue;
            const Unit *line_begin = line.begin;
            const char *reason;
            if (*text.begin == '[') {
                reason = parse_section(text, line_begin);
            } else if (*text.begin == '"' || *text.begin == '@') {
                reason = parse_value(text, line_begin);
            } else {
                reason = REG_REFUSAL_LINE;
            }
            if (reason) return fail(reason);
        }
        return true;
    }

    bool next_line(RegSpan<Unit> *line) {
        if (at >= end) return false;
        const Unit *feed = reg_scan_line_feed(at, end);
        *line = {at, feed};
        at = feed < end ? feed + 1 : end;
        ++lines;
        return true;
    }

    // Refuses the line last read. The parsing steps return a refusal, null when the line is good, or "" when
    // they have set the refusal themselves (a hex list's) or crossed the part's end.
    bool fail(const char *reason) {
        refusal.line = lines;
        if (reason[0]) refusal.reason = reason;
        return false;
    }

    const char *parse_section(RegSpan<Unit> text, const Unit *line_begin) {
        if (text.back() != ']') return REG_REFUSAL_SECTION_END;
        // The single-byte interface ends every name at its first zero byte: a key named "A<NUL>B" would be
        // listed as "A" and open its sibling A, one named "<NUL>" would open its own parent.
        if (reg_scan_zero_unit(text.begin, text.end)) return REG_REFUSAL_KEY_ZERO;
        RegSpan<Unit> inner{text.begin + 1, text.end - 1};
        RegSection<Unit> section{};
        section.kind = REG_SECTION_KEY;
        section.line = lines - 1;
        section.begin = line_begin;
        section.end = at;
        if (!inner.empty() && *inner.begin == '-') {
            section.kind = REG_SECTION_DELETE_KEY;
            ++inner.begin;
        }
        // Sections nearly always name the root that the one before named, spelled alike.
        const Unit *slash = inner.begin;
        if (last_root && inner.size() >= last_root_name.size() &&
            memcmp(inner.begin, last_root_name.begin, last_root_name.size() * sizeof(Unit)) == 0 &&
            (inner.size() == last_root_name.size() || inner.begin[last_root_name.size()] == '\\')) {
            slash = inner.begin + last_root_name.size();
            section.root = last_root;
        } else {
            while (slash < inner.end && *slash != '\\') ++slash;
            section.root = slash > inner.begin ? root_name_find_units(inner.begin, slash) : nullptr;
        }
        const RegSpan<Unit> root_name{inner.begin, slash};
        if (root_name.empty()) return REG_REFUSAL_SECTION_NO_KEY;
        if (section.root) {
            last_root = section.root;
            last_root_name = root_name;
        }
        in_section = true;
        if (!section.root) {
            ignoring_values = true;
            section.kind = REG_SECTION_UNKNOWN_ROOT;
            section.text = root_name;
            sink.section(section);
            return nullptr;
        }
        section.text = {slash < inner.end ? slash + 1 : inner.end, inner.end};
        // A path of more parts than the limit has a backslash and a name for each: a shorter one has fewer.
        if (section.kind == REG_SECTION_KEY && inner.size() > 2 * REG_KEY_DEPTH_LIMIT) {
            size_t depth = 0;
            for (const Unit *c = section.text.begin; c < section.text.end;) {
                const Unit *stop = c;
                while (stop < section.text.end && *stop != '\\') ++stop;
                if (stop > c) ++depth;
                c = stop + 1;
            }
            if (depth > REG_KEY_DEPTH_LIMIT) return REG_REFUSAL_TOO_DEEP;
        }
        ignoring_values = section.kind == REG_SECTION_DELETE_KEY;
        sink.section(section);
        return nullptr;
    }

    // Finds the closing quote of the quoted text at text.begin[0] == '"'; *inside gets what is between the
    // quotes, *rest what follows. Only \\ and \" are escapes; any other backslash stands for itself.
    static bool find_quoted(RegSpan<Unit> text, RegSpan<Unit> *inside, RegSpan<Unit> *rest) {
        for (const Unit *c = text.begin + 1; c < text.end; ++c) {
            c = reg_scan_quote_or_backslash(c, text.end);
            if (c == text.end) break;
            if (*c == '"') {
                *inside = {text.begin + 1, c};
                *rest = {c + 1, text.end};
                return true;
            }
            if (*c == '\\' && c + 1 < text.end && (c[1] == '\\' || c[1] == '"')) ++c;
        }
        return false;
    }

    const char *parse_value(RegSpan<Unit> text, const Unit *line_begin) {
        if (!in_section) return REG_REFUSAL_VALUE_OUTSIDE;
        RegValue<Unit> value{};
        value.first_line = lines - 1;
        value.begin = line_begin;
        RegSpan<Unit> rest;
        value.name = {text.begin, text.begin};
        if (*text.begin == '@') {
            rest = {text.begin + 1, text.end};
        } else if (!find_quoted(text, &value.name, &rest)) {
            return REG_REFUSAL_NAME_QUOTE;
        }
        if (check_data && reg_scan_zero_unit_scalar(value.name.begin, value.name.end)) return REG_REFUSAL_NAME_ZERO;
        rest = reg_trim(rest);
        if (rest.empty() || *rest.begin != '=') return REG_REFUSAL_NO_EQUALS;
        rest = reg_trim(RegSpan<Unit>{rest.begin + 1, rest.end});
        if (!rest.empty() && *rest.begin == '"') {
            value.form = REG_DATA_TEXT;
            value.type = REG_SZ;
            RegSpan<Unit> after;
            if (check_data) {
                if (!find_quoted(rest, &value.data, &after)) return REG_REFUSAL_TEXT_QUOTE;
                if (!reg_trim(after).empty()) return REG_REFUSAL_AFTER_TEXT;
            }
        } else if (rest.size() == 1 && *rest.begin == '-') {
            value.form = REG_DATA_DELETE;
        } else if (!check_data) {
            // A file that parses continues only hex data.
            value.form = REG_DATA_HEX;
            if (!rest.empty() && rest.back() == '\\' && !skip_hex(rest)) return "";
        } else if (reg_starts_with_nocase(rest, "dword:")) {
            value.form = REG_DATA_DWORD;
            value.type = REG_DWORD;
            if (!reg_hex_number(RegSpan<Unit>{rest.begin + 6, rest.end}, 8, &value.number)) return REG_REFUSAL_DWORD;
        } else if (reg_starts_with_nocase(rest, "hex")) {
            const char *reason = parse_hex({rest.begin + 3, rest.end}, &value);
            if (reason) return reason;
        } else {
            return REG_REFUSAL_DATA;
        }
        value.last_line = lines - 1;
        value.end = at;
        if (!ignoring_values) sink.value(value);
        return nullptr;
    }

    const char *parse_hex(RegSpan<Unit> after, RegValue<Unit> *value) {
        value->form = REG_DATA_HEX;
        value->type = REG_BINARY;
        if (!after.empty() && *after.begin == '(') {
            const Unit *close = after.begin;
            while (close < after.end && *close != ')') ++close;
            if (close == after.end || !reg_hex_number(RegSpan<Unit>{after.begin + 1, close}, 8, &value->type))
                return REG_REFUSAL_HEX_TYPE;
            after.begin = close + 1;
        }
        if (after.empty() || *after.begin != ':') return REG_REFUSAL_HEX_COLON;
        const RegSpan<Unit> first{after.begin + 1, after.end};
        const bool keep = !ignoring_values && sink.keeps_hex_bytes(value->type);
        if (keep) bytes.clear();
        bool read = false;
        if (keep) {
            read = gather_hex(first, [this](RegHexTokens &tokens, RegSpan<Unit> piece) {
                return tokens.feed_keeping(piece, &bytes);
            }, [this](RegHexTokens &tokens) { return tokens.finish([this](char byte) { bytes += byte; }); },
                              &value->data);
        } else {
            size_t count = 0;
            read = gather_hex(first, [&count](RegHexTokens &tokens, RegSpan<Unit> piece) {
                return tokens.feed_counting(piece, &count);
            }, [&count](RegHexTokens &tokens) { return tokens.finish([&count](char) { ++count; }); }, &value->data);
        }
        if (!read) return "";
        value->bytes = keep ? &bytes : nullptr;
        return nullptr;
    }

    // The number of backslashes that end `piece`, taken off it.
    static size_t take_backslashes(RegSpan<Unit> *piece) {
        size_t count = 0;
        while (!piece->empty() && piece->back() == '\\') {
            --piece->end;
            ++count;
        }
        return count;
    }

    // Takes the next line of a hex list that goes on; false, with the refusal set, when there is none.
    bool next_list_line(RegSpan<Unit> *line) {
        if (next_line(line)) return true;
        if (ends_file) {
            refusal.reason = REG_REFUSAL_HEX_PAST_END;
        } else {
            crossed_end = true;
        }
        return false;
    }

    // Checks a hex list that starts with `first` and goes on over the lines that the joining takes in (see
    // the top of the file); *span gets its text. `feed` and `finish` run the tokens over the pieces. A list
    // that the tokens refuse is joined again as text to find the token that the refusal names.
    template <typename Feed, typename Finish>
    bool gather_hex(RegSpan<Unit> first, Feed &&feed, Finish &&finish, RegSpan<Unit> *span) {
        const Unit *list_start = at;  // the line after the value's first line
        const uint32_t lines_before = lines;
        RegHexTokens tokens;
        RegSpan<Unit> piece = reg_trim(first);
        span->begin = first.begin;
        span->end = piece.end > span->begin ? piece.end : span->begin;
        size_t pending = take_backslashes(&piece);
        bool good = feed(tokens, piece);
        while (pending > 0) {
            --pending;
            RegSpan<Unit> line{at, at};
            if (!next_list_line(&line)) return false;
            piece = reg_trim(line);
            if (piece.empty()) continue;
            span->end = piece.end;
            if (good) {
                const Unit backslash = '\\';
                for (size_t i = 0; i < pending && good; ++i) good = feed(tokens, RegSpan<Unit>{&backslash, &backslash + 1});
            }
            pending = take_backslashes(&piece);
            if (good) good = feed(tokens, piece);
        }
        if (good && finish(tokens)) return true;
        refuse_hex_list(first, list_start, lines_before);
        return false;
    }

    // Joins the list again, as text, from `first` and the lines from `from` on, to word its refusal.
    void refuse_hex_list(RegSpan<Unit> first, const Unit *from, uint32_t lines_before) {
        const Unit *saved_at = at;
        const uint32_t saved_lines = lines;
        at = from;
        lines = lines_before;
        const RegSpan<Unit> piece = reg_trim(first);
        std::basic_string<Unit> list(piece.begin, piece.end);
        while (!list.empty() && list.back() == '\\') {
            list.pop_back();
            RegSpan<Unit> line{at, at};
            next_line(&line);
            const RegSpan<Unit> next = reg_trim(line);
            list.append(next.begin, next.end);
        }
        at = saved_at;
        lines = saved_lines;
        reg_hex_list_refusal(list, &refusal);
    }

    // Passes over the lines of a hex list whose data are known to be good.
    bool skip_hex(RegSpan<Unit> piece) {
        size_t pending = take_backslashes(&piece);
        while (pending > 0) {
            --pending;
            RegSpan<Unit> line{at, at};
            if (!next_list_line(&line)) return false;
            piece = reg_trim(line);
            if (piece.empty()) continue;
            pending = take_backslashes(&piece);
        }
        return true;
    }
};

#endif
