// The value-line writer (format/reg_value_lines.h) against the readers: values of every type, of sizes that
// meet every place where a hex line wraps and names that push the first line to each column near the edge,
// read back as written by the loader and by --import's reader, in a version-5 UTF-16LE file, a version-5
// UTF-8 file and a REGEDIT4 file. Then the two writers that use it: a commit into a .reg file and an undo
// file give a value the same lines.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "format/reg_format.h"
#include "format/reg_value_lines.h"
#include "format/text_encoding.h"
#include "platform/registry.h"
#include "search/reg_import.h"
#include "search/undo_file.h"
#include "tests/platform/platform_fixture.h"

namespace {

struct Value {
    std::string name;
    DWORD type;
    std::string data;
};

using ValuesByName = std::map<std::string, std::pair<DWORD, std::string>>;

const DWORD EVERY_TYPE[] = {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, 5, 6, REG_MULTI_SZ, 8, 9, 10, 11,
                            0x20000};

// `size` bytes of data of `type`: UTF-8 text with characters of one to four bytes for the text types (so
// that their UTF-16 form differs in length), ended by the zero bytes the type has; any bytes for the others.
std::string generated_data(DWORD type, size_t size, std::mt19937 *random) {
    std::string data;
    if (!reg_value_type_is_text(type)) {
        for (size_t i = 0; i < size; ++i) data += static_cast<char>((*random)() & 0xFF);
        return data;
    }
    const char *const PIECES[] = {"a", "Z", "\\", "\"", " ", "\xC3\xA9", "\xE4\xBD\xA0", "\xF0\x9F\x98\x80"};
    while (data.size() < size) data += PIECES[(*random)() % 8];
    if (type == REG_MULTI_SZ) return data + std::string("\0second\0\0", 9);
    if (size % 7 == 3) data += "\r\nnext line";  // no "..." line for this one: it goes in hex(1)
    return data + '\0';
}

// A unique name of `length` bytes (a number first) that needs a backslash before some of its characters.
std::string generated_name(size_t number, size_t length) {
    std::string name = std::to_string(number) + (number % 5 == 0 ? "\\q\"" : "");
    while (name.size() < length) name += 'n';
    return name;
}

std::vector<Value> generated_values() {
    std::mt19937 random(7);
    std::vector<Value> values;
    const size_t NAME_LENGTHS[] = {0, 1, 2, 3, 4, 30, 63, 64, 65, 70, 71, 72, 73, 74, 75, 76, 77, 78, 90};
    for (DWORD type : EVERY_TYPE) {
        for (size_t size : {0, 1, 2, 3, 4, 5, 8, 23, 24, 25, 26, 27, 50, 51, 52, 53, 77, 78, 300}) {
            for (size_t name_length : NAME_LENGTHS) {
                if (name_length == 0 && (size + type) % 4 != 0) continue;  // one default value is enough per key
                Value value{generated_name(values.size(), name_length), type, generated_data(type, size, &random)};
                if (name_length == 0) value.name.clear();
                values.push_back(value);
            }
        }
    }
    return values;
}

// The value's section text, each value in every form that fits it (hex always does).
std::string value_section(const std::vector<Value> &values, const std::string &key, bool version_5,
                          ValuesByName *expected) {
    std::string text = "\r\n[HKEY_CURRENT_USER\\" + key + "]\r\n";
    for (const Value &value : values) {
        if (value.name.empty() && expected->count("")) continue;
        for (RegValueForm form : {REG_FORM_STRING, REG_FORM_DWORD, REG_FORM_HEX}) {
            if (form == REG_FORM_STRING && !reg_value_fits_string_form(value.type, value.data)) continue;
            if (form == REG_FORM_DWORD && !reg_value_fits_dword_form(value.type, value.data)) continue;
            // Each form of a value under a name of its own: a form letter ahead of the generated name.
            const std::string name = value.name.empty() ? "" : std::string(1, "SDH"[form]) + value.name;
            if (expected->count(name)) continue;
            for (const std::string &line : reg_value_lines(name, value.type, value.data, form, version_5)) {
                const size_t colon = line.find(':');
                EXPECT_TRUE(form != REG_FORM_HEX || line.size() <= 80 || colon + 2 >= line.size())
                    << "a hex line with data is at most 80 columns: " << line;
                text += line + "\r\n";
            }
            (*expected)[name] = {value.type, value.data};
        }
    }
    return text;
}

ValuesByName values_of_key(const char *path) {
    ValuesByName values;
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return values;
    std::vector<char> name(20000);
    std::vector<BYTE> data(1 << 16);
    for (DWORD index = 0;; ++index) {
        DWORD name_size = static_cast<DWORD>(name.size()), data_size = static_cast<DWORD>(data.size()), type = 0;
        const LONG status = RegEnumValueA(key, index, name.data(), &name_size, nullptr, &type, data.data(), &data_size);
        if (status != ERROR_SUCCESS) break;
        values[std::string(name.data(), name_size)] = {type, std::string(data.begin(), data.begin() + data_size)};
    }
    RegCloseKey(key);
    return values;
}

ValuesByName imported_values(const std::string &file) {
    std::vector<ImportValue> parsed;
    std::string error;
    EXPECT_TRUE(reg_import_parse(file, &parsed, &error)) << error;
    ValuesByName values;
    for (const ImportValue &value : parsed) values[value.name] = {value.type, value.data};
    return values;
}

TEST(RegValueLines, ValuesOfEveryTypeReadBackAsWrittenInEveryFileForm) {
    const std::vector<Value> values = generated_values();
    const std::string folder = make_scratch_folder();
    struct FileForm {
        const char *what;
        bool version_5;
        bool utf16;
    };
    for (const FileForm &form : {FileForm{"version 5, UTF-16LE", true, true}, FileForm{"version 5, UTF-8", true, false},
                                 FileForm{"REGEDIT4", false, false}}) {
        ValuesByName expected;
        const std::string text = std::string(form.version_5 ? REG_HEADER_VERSION_5 : REG_HEADER_REGEDIT4) + "\r\n" +
                                 value_section(values, "Written", form.version_5, &expected);
        const std::string file = form.utf16 ? REG_BYTE_ORDER_MARK_UTF16LE + utf8_to_utf16le(text) : text;
        const std::string path = folder + "/values.reg";
        write_file(path, file);
        load_registry({path});
        EXPECT_TRUE(values_of_key("Written") == expected) << form.what << ": the loader reads what was written";
        EXPECT_TRUE(imported_values(file) == expected) << form.what << ": --import reads what was written";
    }
}

// The lines of value `name` in a .reg file's bytes (UTF-16LE or not), from its first line to the one that
// does not end in a backslash, joined by "\n".
std::string lines_of_value(const std::string &file, const std::string &name) {
    const bool utf16 = file.compare(0, 2, REG_BYTE_ORDER_MARK_UTF16LE) == 0;
    const std::string text = utf16 ? utf16le_to_utf8(file.substr(2)) : file;
    size_t at = text.find("\n\"" + name + "\"=");
    if (at == std::string::npos) return "";
    std::string lines;
    for (++at;;) {
        const size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines += line;
        if (line.empty() || line.back() != '\\' || end == std::string::npos) return lines;
        lines += '\n';
        at = end + 1;
    }
}

// Values whose lines the two writers once wrapped differently: a line that reaches 76 columns, a last byte
// that fits the 80th column only without a backslash, and a name that fills the first line alone.
struct WrapCase {
    const char *what;
    std::string name;
    DWORD type;
    std::string data;
};

TEST(RegValueLines, CommitsAndUndoFilesWrapAlike) {
    const std::vector<WrapCase> cases = {
        {"the first line reaches 76 columns: one more byte still fits", "Expand", REG_EXPAND_SZ,
         std::string("%HOME%\\zebra42", 15)},
        {"the last byte fits the line only because it needs no backslash", std::string(64, 'b'), REG_BINARY,
         std::string(3, '\x11')},
        {"a name that leaves no room for a byte", std::string(78, 'n'), REG_BINARY, std::string(3, '\x22')},
        {"a long text over many lines", "Long", REG_MULTI_SZ, std::string(300, 'q') + std::string("\0r\0\0", 4)},
    };
    const std::string folder = make_scratch_folder();
    const std::string reg = folder + "/commit.reg", undo_path = folder + "/undo.reg";
    const std::string section = "\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"x\"=\"1\"\r\n";
    write_file(reg, as_utf16_file(REG_HEADER_VERSION_5 + section));
    load_registry({reg});
    std::string error;
    UndoFile *undo = undo_file_create(undo_path.c_str(), &error);
    ASSERT_NE(undo, nullptr) << error;
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    for (const WrapCase &test : cases) {
        const BYTE *data = reinterpret_cast<const BYTE *>(test.data.data());
        const DWORD size = static_cast<DWORD>(test.data.size());
        ASSERT_EQ(RegSetValueExA(key, test.name.c_str(), 0, test.type, data, size), ERROR_SUCCESS) << test.what;
        ASSERT_EQ(undo_file_record(undo, "HKEY_CURRENT_USER", "\\A", test.name.c_str(), test.type, data, size, &error),
                  1)
            << error;
    }
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    RegCloseKey(key);
    undo_file_close(undo);
    const std::string committed = read_file(reg), undone = read_file(undo_path);
    for (const WrapCase &test : cases) {
        const std::string lines = lines_of_value(committed, test.name);
        EXPECT_NE(lines, "") << test.what;
        EXPECT_EQ(lines_of_value(undone, test.name), lines) << test.what;
    }
    EXPECT_EQ(lines_of_value(committed, "Expand"),
              "\"Expand\"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,5c,00,7a,00,65,00,62,00,72,\\\n"
              "  00,61,00,34,00,32,00,00,00")
        << "as the registry editor wraps it";
}

}  // namespace
