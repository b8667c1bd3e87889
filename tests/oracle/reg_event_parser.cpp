// The event parser of .reg files, an oracle for the tests (see reg_event_parser.h): encoding detection, line
// splitting and the grammar of sections and values, then the loader and the index on its events.
//
// The bytes are split into physical lines first (a line ends at LF, or at the code unit 0x000A in UTF-16LE
// files; a CR before it belongs to the line end). Each line is decoded to UTF-8 on its own, trimmed, and
// read as one of: the header ("Windows Registry Editor Version 5.00" or "REGEDIT4", after any blank lines),
// a blank line, a ";" comment, a section "[key]" or "[-key]", or a value line "name"=data / @=data. Only
// hex data continue on the next line, after a trailing backslash. One pass, O(file size); nothing but the
// current line and the current section's path is held, so a large file costs little beyond its own bytes.
//
// Names may not hold a zero byte (the single-byte interface could not carry them); data may.
//
// Data forms: "text" (escapes \\ and \"; a terminator is added), dword:, hex:, hex(N):, and - for a deletion.
// In version-5 files the data of hex(1), hex(2) and hex(7) are UTF-16LE and are handed on as UTF-8; in
// REGEDIT4 files they are single bytes, taken as they are. Of UTF-16 data of an odd byte count the text
// before the odd last byte is handed on, as Windows reads such a value. hex(N): takes any type number of up
// to 8 hex digits, and the data of every type but the texts are handed on as they are.
#include <cstdint>

#include "tests/oracle/reg_event_parser.h"

#include <cstdio>
#include <map>

#include "platform/posix/reg_file/reg_file.h"
#include "platform/posix/tree/registry_source.h"
#include "platform/posix/tree/registry_tree.h"
#include "format/text_encoding.h"

namespace {

const char *const HEADER_VERSION_5 = "Windows Registry Editor Version 5.00";
const char *const HEADER_REGEDIT4 = "REGEDIT4";
const char *const NOT_A_REGISTRY_FILE =
    "not a registry file: the first line must be \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"";

// The registry nests keys at most 512 levels below a root. Refusing sections that would make deeper keys
// keeps every tree that the walk recurses through as deep as a real registry can be, which its stack is
// sized for. Deleting such a key is a deletion of a key that cannot exist, and changes nothing.
constexpr size_t KEY_DEPTH_LIMIT = 512;


// Hands out physical lines one by one, decoded to UTF-8 (the view stays valid until the next call).
struct LineReader {
    std::string_view bytes;
    RegFileEncoding encoding;
    size_t position;
    std::string decoded;

    bool next(std::string_view *text, RegFileLine *line) {
        if (position >= bytes.size()) return false;
        const size_t start = position;
        if (encoding == REG_FILE_UTF16LE) {
            size_t end = start;
            while (end + 1 < bytes.size() && !(bytes[end] == '\n' && bytes[end + 1] == '\0')) end += 2;
            size_t eol = 0;
            if (end + 1 < bytes.size()) {
                eol = 2;
                if (end >= start + 2 && bytes[end - 2] == '\r' && bytes[end - 1] == '\0') {
                    end -= 2;
                    eol = 4;
                }
            } else {
                end = bytes.size();
            }
            decoded = utf16le_to_utf8(bytes.substr(start, end - start));
            *text = decoded;
            *line = {start, end - start + eol, eol};
        } else {
            size_t newline = bytes.find('\n', start);
            size_t end = newline == std::string::npos ? bytes.size() : newline;
            size_t eol = newline == std::string::npos ? 0 : 1;
            if (eol == 1 && end > start && bytes[end - 1] == '\r') {
                --end;
                eol = 2;
            }
            *text = bytes.substr(start, end - start);
            *line = {start, end - start + eol, eol};
        }
        position = line->offset + line->length;
        return true;
    }
};

std::string_view trim(std::string_view text) {
    size_t begin = 0, end = text.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && upper_ascii(text.substr(0, prefix.size())) == upper_ascii(prefix);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads at most `max_digits` hex digits as a number; false on an empty or non-hex text.
bool parse_hex_number(std::string_view text, size_t max_digits, uint32_t *number) {
    if (text.empty() || text.size() > max_digits) return false;
    uint32_t result = 0;
    for (char c : text) {
        const int digit = hex_digit(c);
        if (digit < 0) return false;
        result = result << 4 | static_cast<uint32_t>(digit);
    }
    *number = result;
    return true;
}

// Reads a quoted text at text[0] == '"'; *rest gets what follows the closing quote. Only \\ and \" are
// escapes; any other backslash stands for itself.
bool parse_quoted(std::string_view text, std::string *out, std::string_view *rest) {
    out->clear();
    size_t i = 1;
    while (i < text.size()) {
        size_t special = i;
        while (special < text.size() && text[special] != '"' && text[special] != '\\') ++special;
        if (special == text.size()) return false;
        out->append(text.data() + i, special - i);
        i = special;
        if (text[i] == '"') {
            *rest = text.substr(i + 1);
            return true;
        }
        if (i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) ++i;
        *out += text[i++];
    }
    return false;
}

// Reads "01,ab,..." (a trailing comma is allowed, an empty list is no bytes).
bool parse_hex_bytes(std::string_view list, std::string *out, std::string *reason) {
    out->clear();
    list = trim(list);
    size_t at = 0;
    while (at < list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view token = trim(list.substr(at, comma - at));
        uint32_t byte;
        if (!parse_hex_number(token, 2, &byte)) {
            *reason = token.empty() ? "empty byte in hex data" : "bad byte \"" + std::string(token) + "\" in hex data";
            return false;
        }
        *out += static_cast<char>(byte);
        at = comma + 1;
    }
    return true;
}

struct Parser {
    LineReader reader;
    RegFileLayout *layout;
    const std::function<void(const RegFileEvent &)> &visit;
    RegFileError *error;
    RegFileVersion version = REG_FILE_VERSION_5;
    size_t line_index = 0;  // index of the line last read
    size_t lines_read = 0;
    bool in_section = false;
    bool ignoring_values = false;  // after [-key] or under an unknown root
    int root = 0;
    std::vector<std::string> key;

    Parser(LineReader lines, RegFileLayout *layout_out, const std::function<void(const RegFileEvent &)> &visitor,
           RegFileError *error_out)
        : reader(std::move(lines)), layout(layout_out), visit(visitor), error(error_out) {}

    bool fail(std::string reason) {
        error->line = line_index + 1;
        error->reason = std::move(reason);
        return false;
    }

    bool read_line(std::string_view *text) {
        RegFileLine line;
        if (!reader.next(text, &line)) return false;
        if (layout) layout->lines.push_back(line);
        line_index = lines_read++;
        return true;
    }

    void emit(RegFileEvent &event) {
        if (visit) visit(event);
    }

    bool parse_section(std::string_view text) {
        if (text.back() != ']') return fail("a section must end with \"]\"");
        // The single-byte interface ends every name at its first zero byte: a key named "A<NUL>B" would be
        // listed as "A" and open its sibling A, one named "<NUL>" would open its own parent.
        if (text.find('\0') != std::string_view::npos) return fail("a key name may not contain a zero byte");
        std::string_view inner = text.substr(1, text.size() - 2);
        RegFileEvent event{};
        event.kind = REG_EVENT_SECTION;
        if (!inner.empty() && inner[0] == '-') {
            event.kind = REG_EVENT_DELETE_KEY;
            inner.remove_prefix(1);
        }
        const size_t slash = inner.find('\\');
        std::string_view root_name = inner.substr(0, slash);
        if (root_name.empty()) return fail("a section must name a key");
        const RootName *named = root_name_find(root_name);
        const int found_root = named ? tree_root_of(*named) : -1;
        event.first_line = event.last_line = line_index;
        in_section = true;
        if (found_root < 0) {
            ignoring_values = true;
            event.kind = REG_EVENT_UNKNOWN_ROOT;
            event.name = std::string(root_name);
            event.key = &key;
            key.clear();
            emit(event);
            return true;
        }
        root = found_root;
        reg_file_split_key(inner, slash, &key);
        if (event.kind == REG_EVENT_SECTION && key.size() > KEY_DEPTH_LIMIT)
            return fail("a key may lie at most 512 levels below its root");
        ignoring_values = event.kind == REG_EVENT_DELETE_KEY;
        event.root = root;
        event.key = &key;
        emit(event);
        return true;
    }

    // Joins the continuation lines of hex data; `first` is the text after "hex...:" on the value's line.
    bool gather_hex(std::string_view first, std::string *list) {
        *list = std::string(trim(first));
        while (!list->empty() && list->back() == '\\') {
            list->pop_back();
            std::string_view next;
            if (!read_line(&next)) return fail("hex data continue past the end of the file");
            *list += std::string(trim(next));
        }
        return true;
    }

    bool parse_value(std::string_view text) {
        if (!in_section) return fail("a value must follow a section");
        RegFileEvent event{};
        event.first_line = line_index;
        std::string_view rest;
        if (text[0] == '@') {
            rest = text.substr(1);
        } else if (!parse_quoted(text, &event.name, &rest)) {
            return fail("the value name has no closing quote");
        }
        if (event.name.find('\0') != std::string::npos) return fail("a value name may not contain a zero byte");
        rest = trim(rest);
        if (rest.empty() || rest[0] != '=') return fail("expected \"=\" after the value name");
        rest = trim(rest.substr(1));
        event.kind = REG_EVENT_VALUE;
        if (!rest.empty() && rest[0] == '"') {
            std::string_view after;
            if (!parse_quoted(rest, &event.data, &after)) return fail("the text has no closing quote");
            if (!trim(after).empty()) return fail("unexpected text after the closing quote");
            event.data += '\0';
            event.type = REG_SZ;
            event.form = REG_FORM_STRING;
        } else if (rest == "-") {
            event.kind = REG_EVENT_DELETE_VALUE;
        } else if (starts_with_nocase(rest, "dword:")) {
            uint32_t number;
            if (!parse_hex_number(rest.substr(6), 8, &number)) return fail("dword: needs 1 to 8 hex digits");
            for (int shift = 0; shift < 32; shift += 8) event.data += static_cast<char>(number >> shift & 0xFF);
            event.type = REG_DWORD;
            event.form = REG_FORM_DWORD;
        } else if (starts_with_nocase(rest, "hex")) {
            std::string_view after = rest.substr(3);
            event.type = REG_BINARY;
            if (!after.empty() && after[0] == '(') {
                const size_t close = after.find(')');
                if (close == std::string_view::npos || !parse_hex_number(after.substr(1, close - 1), 8, &event.type))
                    return fail("hex( needs a type of 1 to 8 hex digits and \")\"");
                after = after.substr(close + 1);
            }
            if (after.empty() || after[0] != ':') return fail("expected \":\" after hex");
            std::string list, reason;
            if (!gather_hex(after.substr(1), &list)) return false;
            if (!parse_hex_bytes(list, &event.data, &reason)) return fail(reason);
            const bool text_type = event.type == REG_SZ || event.type == REG_EXPAND_SZ || event.type == REG_MULTI_SZ;
            if (text_type && version == REG_FILE_VERSION_5) {
                event.odd_text_byte = event.data.size() % 2 != 0;
                event.data = utf16le_to_utf8(event.data);
            }
            event.form = REG_FORM_HEX;
        } else {
            return fail("unrecognised value data");
        }
        event.last_line = line_index;
        if (ignoring_values) return true;
        event.root = root;
        event.key = &key;
        emit(event);
        return true;
    }

    bool parse_line(std::string_view text, bool *header_seen) {
        text = trim(text);
        if (!*header_seen) {
            if (text.empty()) return true;
            if (text == HEADER_VERSION_5) {
                version = REG_FILE_VERSION_5;
            } else if (text == HEADER_REGEDIT4) {
                version = REG_FILE_REGEDIT4;
            } else {
                return fail(NOT_A_REGISTRY_FILE);
            }
            if (layout) layout->version = version;
            *header_seen = true;
            return true;
        }
        if (text.empty() || text[0] == ';') return true;
        if (text[0] == '[') return parse_section(text);
        if (text[0] == '"' || text[0] == '@') return parse_value(text);
        return fail("expected a section, a value or a comment");
    }
};

}  // namespace

void reg_file_split_key(std::string_view inner, size_t slash, std::vector<std::string> *key) {
    key->clear();
    size_t at = slash == std::string_view::npos ? inner.size() : slash + 1;
    while (at < inner.size()) {
        size_t next = inner.find('\\', at);
        if (next == std::string_view::npos) next = inner.size();
        if (next > at) key->emplace_back(inner.substr(at, next - at));
        at = next + 1;
    }
}

namespace {

// The encoding that the byte-order mark at the start of `bytes` names, and where the text begins after it.
// False, with *error, for what is not read at all: a UTF-16 big-endian file, or a UTF-16LE one whose
// `file_size` leaves an odd byte.
bool detect_encoding(std::string_view bytes, uint64_t file_size, RegFileEncoding *encoding, size_t *start,
                     RegFileError *error) {
    *encoding = REG_FILE_UTF8;
    *start = 0;
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        *encoding = REG_FILE_UTF16LE;
        *start = 2;
    } else if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        *encoding = REG_FILE_UTF8_BOM;
        *start = 3;
    } else if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') {
        error->line = 1;
        error->reason = "UTF-16 big-endian files are not supported; save the file as UTF-16LE or UTF-8";
        return false;
    }
    if (*encoding == REG_FILE_UTF16LE && (file_size - *start) % 2 != 0) {
        error->line = 1;
        error->reason = "the UTF-16 file has an odd number of bytes";
        return false;
    }
    return true;
}

}  // namespace

bool reg_file_parse(std::string_view bytes, RegFileLayout *layout,
                    const std::function<void(const RegFileEvent &)> &visit, RegFileError *error) {
    RegFileEncoding encoding;
    size_t start;
    if (!detect_encoding(bytes, bytes.size(), &encoding, &start, error)) return false;
    if (layout) {
        layout->encoding = encoding;
        layout->lines.clear();
    }
    Parser parser(LineReader{bytes, encoding, start, {}}, layout, visit, error);
    bool header_seen = false;
    std::string_view text;
    while (parser.read_line(&text)) {
        if (layout && parser.line_index == 0 && start > 0) {
            // The byte-order mark belongs to the first line's bytes.
            layout->lines[0].offset = 0;
            layout->lines[0].length += start;
        }
        if (!parser.parse_line(text, &header_seen)) return false;
    }
    if (!header_seen) {
        error->line = 1;
        error->reason = "empty file: a registry file begins with \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"";
        return false;
    }
    return true;
}

namespace {

// Where the keys of HKEY_CLASSES_ROOT lie below HKEY_LOCAL_MACHINE.
const char *const CLASSES_PATH[] = {"SOFTWARE", "Classes"};

RegistryKey *section_base(RegistryTree &tree, int root, bool create) {
    if (root != ROOT_CLASSES_ROOT) return tree.roots[root];
    RegistryKey *key = tree.roots[ROOT_LOCAL_MACHINE];
    for (const char *part : CLASSES_PATH) key = create ? key_add_child(key, part) : key ? key_find_child(key, part) : nullptr;
    return key;
}

void note_spelling(const RegFileLoadTarget &target, int root, RegistryKey *key) {
    if (root == ROOT_CLASSES_ROOT) {
        target.classes_spelled->insert(key);
        key->classes_spelled = true;
    } else if (key->classes_spelled) {
        target.classes_spelled->erase(key);
    }
}

}  // namespace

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

namespace {

// The index as the events file it: plain maps, not the product's tables, so the two builds share nothing
// but the records they fill.
struct EventIndex {
    RegFileIndex *index;
    std::map<std::string, uint32_t> keys;                          // by path
    std::map<std::pair<uint32_t, uint64_t>, size_t> value_slots;  // by key and name hash: the slot
    uint32_t current = REG_FILE_NO_KEY;

    uint32_t ensure_key(const std::string &path) {
        const auto found = keys.find(path);
        if (found != keys.end()) return found->second;
        const size_t slash = path.rfind('\\');
        const uint32_t parent = slash == std::string::npos ? REG_FILE_NO_KEY : ensure_key(path.substr(0, slash));
        const uint32_t id = static_cast<uint32_t>(index->keys.size());
        RegFileKeySpot key;
        key.parent = parent;
        // The index keeps the last part of a key's path; its parent has the rest.
        const std::string part = slash == std::string::npos ? path : path.substr(slash + 1);
        key.path_offset = index->key_paths.size();
        key.path_length = static_cast<uint32_t>(part.size());
        index->key_paths.insert(index->key_paths.end(), part.begin(), part.end());
        if (parent != REG_FILE_NO_KEY) {
            key.next_sibling = index->keys[parent].first_child;
            index->keys[parent].first_child = id;
        }
        index->keys.push_back(key);
        keys[path] = id;
        return id;
    }

    void section(const std::string &path, size_t line_end) {
        current = ensure_key(path);
        index->keys[current].live = true;
        index->keys[current].section_end = line_end;
    }

    void delete_key(const std::string &path) {
        current = REG_FILE_NO_KEY;
        const auto found = keys.find(path);
        if (found == keys.end()) return;
        std::vector<uint32_t> stack = {found->second};
        while (!stack.empty()) {
            RegFileKeySpot &gone = index->keys[stack.back()];
            stack.pop_back();
            gone.live = false;
            ++gone.generation;
            for (uint32_t child = gone.first_child; child != REG_FILE_NO_KEY; child = index->keys[child].next_sibling)
                stack.push_back(child);
        }
    }

    void value(const std::string &name, bool live, size_t begin, size_t end) {
        if (current == REG_FILE_NO_KEY) return;
        RegFileKeySpot &key = index->keys[current];
        key.section_end = end;
        const uint64_t hash = reg_file_name_hash(name);
        auto slot = value_slots.find({current, hash});
        if (slot == value_slots.end()) {
            slot = value_slots.emplace(std::make_pair(current, hash), index->value_slots.size()).first;
            index->value_slots.emplace_back();
            index->value_slots.back().key = current;
            index->value_slots.back().name_hash = hash;
            ++index->value_count;
        }
        RegFileValueSpot spot;
        spot.live = live;
        spot.generation = key.generation;
        spot.begin = begin;
        spot.end = end;
        reg_file_slot_set(index, &index->value_slots[slot->second], spot);
    }
};

size_t line_end_offset(const RegFileLayout &layout, size_t line) {
    return layout.lines[line].offset + layout.lines[line].length;
}

}  // namespace

bool reg_file_index_by_events(std::string_view bytes, RegFileImage *image, RegFileError *error) {
    image->index = RegFileIndex();
    RegFileLayout layout;
    EventIndex events{&image->index, {}, {}, REG_FILE_NO_KEY};
    const auto visit = [&](const RegFileEvent &event) {
        switch (event.kind) {
            case REG_EVENT_SECTION:
                events.section(reg_file_key_spot_path(event.root, *event.key), line_end_offset(layout, event.last_line));
                break;
            case REG_EVENT_DELETE_KEY:
                // As the loader does, a line that would delete a whole root is ignored.
                if (event.key->empty()) {
                    events.current = REG_FILE_NO_KEY;
                } else {
                    events.delete_key(reg_file_key_spot_path(event.root, *event.key));
                }
                break;
            case REG_EVENT_UNKNOWN_ROOT:
                events.current = REG_FILE_NO_KEY;
                break;
            case REG_EVENT_VALUE:
            case REG_EVENT_DELETE_VALUE:
                events.value(event.name, event.kind == REG_EVENT_VALUE, layout.lines[event.first_line].offset,
                             line_end_offset(layout, event.last_line));
                break;
        }
    };
    if (!reg_file_parse(bytes, &layout, visit, error)) {
        image->index = RegFileIndex();
        return false;
    }
    image->encoding = layout.encoding;
    image->version = layout.version;
    return true;
}

std::string reg_file_index_text(const RegFileImage &image) {
    const RegFileIndex &index = image.index;
    std::map<std::string, std::string> lines;  // sorted, as the two ways fill the tables in different orders
    for (uint32_t key = 0; key < index.keys.size(); ++key) {
        if (index.keys[key].live)
            lines[std::string(reg_file_key_path(index, key))] = " ends " + std::to_string(index.keys[key].section_end);
    }
    for (const RegFileValueSlot &slot : index.value_slots) {
        if (slot.key == REG_FILE_NO_KEY) continue;
        const RegFileKeySpot &key = index.keys[slot.key];
        const RegFileValueSpot spot = reg_file_slot_spot(index, slot);
        if (!key.live || reg_file_spot_generation(key.generation) != spot.generation) continue;
        lines[std::string(reg_file_key_path(index, slot.key)) + " " + std::to_string(slot.name_hash)] =
            (spot.live ? " " : " gone ") + std::to_string(spot.begin) + "-" + std::to_string(spot.end);
    }
    std::string out = std::to_string(image.encoding) + " " + std::to_string(image.version) + "\n";
    for (const auto &line : lines) out += line.first + line.second + "\n";
    return out;
}
