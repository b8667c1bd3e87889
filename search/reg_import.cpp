// The .reg reader and the import of --import; see reg_import.h.
//
// The reader is a small one of its own, portable (the POSIX registry layer's reader is not part of the
// Windows build) and strict: the whole file is read and checked before the first write. It takes the lines of
// regedit's exports: the header, [key] sections, @= and "name"= lines with "text", dword:, hex: and hex(N):
// data (continued over lines ending in a backslash), blank lines and ; comments. Hex data of the string types
// are UTF-16LE in version-5 files and single-byte text in REGEDIT4 files. Every length and number is checked
// before use, so no input makes it read past a line or write past a buffer.
#include "search/reg_import.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format/root_names.h"
#include "search/run_output.h"
#include "search/search.h"
#include "search/text_convert.h"
#include "search/value_text.h"

namespace {

const char HEADER_5[] = "Windows Registry Editor Version 5.00";
const char HEADER_4[] = "REGEDIT4";

// The file's text as UTF-8 lines without their line ends.
std::vector<std::string> text_lines(const std::string &bytes) {
    std::string text;
    if (bytes.size() >= 2 && bytes[0] == '\xff' && bytes[1] == '\xfe')
        text = utf16le_to_utf8(std::string_view(bytes).substr(2));
    else if (bytes.compare(0, 3, "\xef\xbb\xbf") == 0)
        text = bytes.substr(3);
    else
        text = bytes;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Reads a "..." text at `at` (which holds the opening quote); the escapes are \\ and \". Returns false when
// it does not end on this line.
bool read_quoted(const std::string &line, size_t *at, std::string *out) {
    size_t i = *at + 1;
    out->clear();
    while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) i++;
        out->push_back(line[i]);
        i++;
    }
    if (i >= line.size()) return false;
    *at = i + 1;
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "xx,xx,..." with optional blanks; an empty list is no bytes.
bool read_hex_bytes(const std::string &text, std::string *out) {
    out->clear();
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    };
    skip_blanks();
    if (i == text.size()) return true;
    for (;;) {
        skip_blanks();
        if (i + 2 > text.size()) return false;
        int high = hex_digit(text[i]);
        int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) return false;
        out->push_back(static_cast<char>(high << 4 | low));
        i += 2;
        skip_blanks();
        if (i == text.size()) return true;
        if (text[i] != ',') return false;
        i++;
    }
}

bool is_string_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Reads the data after "=": sets *type and *data (in the single-byte interface's form). Returns an empty
// text, or the reason it cannot.
std::string read_data(const std::string &text, bool version_5, DWORD *type, std::string *data) {
    if (text == "-") return "value deletions are not imported";
    if (!text.empty() && text[0] == '"') {
        size_t at = 0;
        std::string value;
        if (!read_quoted(text, &at, &value) || at != text.size()) return "a text without its closing quote";
        *type = REG_SZ;
        *data = (version_5 ? utf8_to_narrow(value) : value) + std::string(1, '\0');
        return "";
    }
    if (text.compare(0, 6, "dword:") == 0) {
        std::string digits = text.substr(6);
        if (digits.empty() || digits.size() > 8) return "a dword needs 1 to 8 hex digits";
        unsigned long number = 0;
        for (char c : digits) {
            int digit = hex_digit(c);
            if (digit < 0) return "a dword needs 1 to 8 hex digits";
            number = number << 4 | static_cast<unsigned long>(digit);
        }
        *type = REG_DWORD;
        data->clear();
        for (int i = 0; i < 4; i++) data->push_back(static_cast<char>((number >> (8 * i)) & 0xff));
        return "";
    }
    size_t colon = text.find(':');
    if (text.compare(0, 3, "hex") != 0 || colon == std::string::npos) return "data of an unknown form";
    std::string label = text.substr(0, colon);
    if (label == "hex") {
        *type = REG_BINARY;
    } else if (label.size() > 5 && label.compare(0, 4, "hex(") == 0 && label.back() == ')') {
        std::string digits = label.substr(4, label.size() - 5);
        if (digits.size() > 8) return "a type number of more than 8 hex digits";
        unsigned long number = 0;
        for (char c : digits) {
            int digit = hex_digit(c);
            if (digit < 0) return "a type number that is not hex";
            number = number << 4 | static_cast<unsigned long>(digit);
        }
        *type = static_cast<DWORD>(number);
    } else {
        return "data of an unknown form";
    }
    std::string bytes;
    if (!read_hex_bytes(text.substr(colon + 1), &bytes)) return "hex data that are not pairs of hex digits";
    if (is_string_type(*type) && version_5) {
        if (bytes.size() % 2) return "UTF-16 text data of an odd number of bytes";
        bytes = utf16le_to_narrow(bytes);
    }
    *data = bytes;
    return "";
}

std::string at_line(int line, const std::string &reason) { return "line " + std::to_string(line) + ": " + reason; }

// Splits "HKEY_X\path" into the root and the path below it.
std::string read_section(const std::string &name, bool version_5, ImportValue *where) {
    if (name.empty() || name[0] == '-') return "key deletions are not imported";
    size_t slash = name.find('\\');
    std::string root = name.substr(0, slash);
    const RootName *named = root_name_find(root);
    if (!named) return "a key outside the four roots: " + root;
    where->root = named->key;
    where->root_name = named->long_name;
    std::string path = slash == std::string::npos ? std::string() : name.substr(slash + 1);
    where->key_path = version_5 ? utf8_to_narrow(path) : path;
    return "";
}

}  // namespace

int reg_import_parse(const std::string &bytes, std::vector<ImportValue> *values, std::string *error) {
    std::vector<std::string> lines = text_lines(bytes);
    bool version_5 = lines[0] == HEADER_5;
    if (!version_5 && lines[0] != HEADER_4) {
        *error = at_line(1, "not a .reg file (no \"" + std::string(HEADER_5) + "\" or \"" + HEADER_4 + "\" line)");
        return 0;
    }
    ImportValue section{};
    bool in_section = false;
    for (size_t index = 1; index < lines.size(); index++) {
        int number = static_cast<int>(index + 1);
        std::string line = lines[index];
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            if (line.back() != ']') {
                *error = at_line(number, "a section line without its closing ]");
                return 0;
            }
            std::string reason = read_section(line.substr(1, line.size() - 2), version_5, &section);
            if (!reason.empty()) {
                *error = at_line(number, reason);
                return 0;
            }
            in_section = true;
            continue;
        }
        // A line ending in a backslash continues on the next one, whose leading blanks are dropped.
        while (!line.empty() && line.back() == '\\' && index + 1 < lines.size()) {
            line.pop_back();
            std::string next = lines[++index];
            line += next.substr(next.find_first_not_of(" \t") == std::string::npos ? next.size()
                                                                                     : next.find_first_not_of(" \t"));
        }
        if (!in_section) {
            *error = at_line(number, "a value before the first section");
            return 0;
        }
        ImportValue value = section;
        value.line = number;
        size_t at = 0;
        if (line[0] == '@') {
            at = 1;
        } else if (line[0] == '"') {
            std::string name;
            if (!read_quoted(line, &at, &name)) {
                *error = at_line(number, "a value name without its closing quote");
                return 0;
            }
            value.name = version_5 ? utf8_to_narrow(name) : name;
        } else {
            *error = at_line(number, "a line that is neither a section nor a value");
            return 0;
        }
        if (at >= line.size() || line[at] != '=') {
            *error = at_line(number, "a value name without = after it");
            return 0;
        }
        std::string reason = read_data(line.substr(at + 1), version_5, &value.type, &value.data);
        if (!reason.empty()) {
            *error = at_line(number, reason);
            return 0;
        }
        values->push_back(value);
    }
    return 1;
}

namespace {

bool read_file(const char *path, std::string *bytes, std::string *error) {
    FILE *file = fopen(path, "rb");
    if (!file) {
        *error = strerror(errno);
        return false;
    }
    char block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof block, file)) > 0) bytes->append(block, got);
    bool failed = ferror(file) != 0;
    if (failed) *error = strerror(errno);  // a folder, say: fopen takes it, the first read fails
    fclose(file);
    return !failed;
}

// Prints one line; returns 0 once standard output has failed (reported by SearchCheckOutput), and the
// import stops there. `flush` writes the line out first, as before a change is written.
int print_outcome(SearchOptions *output, const char *prefix, const std::string &text, int flush) {
    run_output_write(output, prefix + text + "\n");
    return SearchCheckOutput(output, flush);
}

}  // namespace

int reg_import_run(const char *path, int dry_run) {
    std::string bytes, error;
    std::vector<ImportValue> values;
    if (!read_file(path, &bytes, &error)) {
        fprintf(stderr, "hivehound: %s: %s\n", path, error.c_str());
        return STATUS_USAGE_ERROR;
    }
    if (!reg_import_parse(bytes, &values, &error)) {
        fprintf(stderr, "hivehound: %s: %s; nothing was imported\n", path, error.c_str());
        return STATUS_USAGE_ERROR;
    }
    int status = STATUS_DONE;
    SearchOptions output = {};  // only its output state: SearchCheckOutput stops the import once output fails
    for (const ImportValue &value : values) {
        std::string where = value.root_name + (value.key_path.empty() ? "" : "\\" + value.key_path) + "\\" + value.name;
        if (!print_outcome(&output, "", where, !dry_run)) break;
        const BYTE *data = reinterpret_cast<const BYTE *>(value.data.data());
        std::string shown = value_text_make(value.type, data, static_cast<DWORD>(value.data.size())).display;
        if (dry_run) {
            if (!print_outcome(&output, "Would change to: ", shown, 0)) break;
            continue;
        }
        HKEY key = value.root;
        LONG result = ERROR_SUCCESS;
        if (!value.key_path.empty()) result = RegOpenKeyExA(value.root, value.key_path.c_str(), 0, KEY_ALL_ACCESS, &key);
        if (result == ERROR_SUCCESS) {
            result = RegSetValueExA(key, value.name.c_str(), 0, value.type, data, static_cast<DWORD>(value.data.size()));
            if (key != value.root) RegCloseKey(key);
        }
        if (result == ERROR_SUCCESS) {
            // Held until its commit is over, and a failure then ("Failed with error: ...") if it failed.
            run_output_change_line(&output, registry_change_ticket(), "Changed to: ", shown);
            if (!SearchCheckOutput(&output, 0)) break;
            continue;
        }
        status = STATUS_FAILED;
        if (!print_outcome(&output, "Failed with error: ", value_text_system_message(result), 0)) break;
    }
    // Accepted changes may wait in memory; a conflict found when they are stored counts as a failure too, and
    // their outcomes are written once it is known.
    RegFlushKey(HKEY_CURRENT_USER);
    run_output_release(&output);
    SearchCheckOutput(&output, 1);  // the last block of output, written here so that its failure shows
    if (output.failed) status = STATUS_FAILED;
    if (registry_failed()) status = STATUS_FAILED;
    return status;
}
