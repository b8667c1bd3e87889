// The .reg reader of --import; see reg_import.h. The import run itself is in search/search_run.cpp.
//
// The reader is the format's one grammar (format/reg_grammar.h), which the POSIX registry layer's loader
// reads with too: a file that loads as a registry file reads here the same, line for line, and a broken one
// is refused with the loader's reason and line. Two refusals keep the words that --import has always given
// (a missing header, bad hex data), which scripts may match. On top of the grammar the import refuses what
// it cannot apply whole: key and value deletions, roots other than the four, and UTF-16 text data of an odd
// byte count, whose last byte a write would lose. The whole file is read and checked before the first
// write. Hex data of the string types are UTF-16LE in version-5 files and single-byte text in REGEDIT4
// files; names and texts of version-5 files are UTF-8 or UTF-16 and are handed on in the single-byte
// interface's text.
#include "search/reg_import.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "format/reg_grammar.h"
#include "format/root_names.h"
#include "search/search.h"
#include "search/text_convert.h"
#include "search/value_text.h"

namespace {

const std::string NOT_A_REG_FILE =
    std::string("not a .reg file (no \"") + REG_HEADER_VERSION_5 + "\" or \"" + REG_HEADER_REGEDIT4 + "\" line)";
const char HEX_NOT_PAIRS[] = "hex data that are not pairs of hex digits";

bool is_string_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::string at_line(size_t line, const std::string &reason) { return "line " + std::to_string(line) + ": " + reason; }

// The import's words for a refusal of the grammar.
std::string import_reason(const RegRefusal &refusal) {
    if (refusal.reason == REG_REFUSAL_NO_HEADER || refusal.reason == REG_REFUSAL_EMPTY) return NOT_A_REG_FILE;
    if (refusal.bad_byte || refusal.reason == REG_REFUSAL_HEX_EMPTY_BYTE) return HEX_NOT_PAIRS;
    return reg_refusal_text(refusal);
}

// Gathers the values that the grammar hands on, in the single-byte interface's form, and the first line
// that the import refuses although the grammar takes it.
template <typename Unit>
struct ImportSink {
    bool version_5;
    uint32_t header_lines;  // lines before the body
    std::vector<ImportValue> *values;
    ImportValue current{};  // the section's root and key
    size_t refused_line = 0;  // 0: nothing refused
    std::string refusal;

    std::string narrow(const std::string &utf8) const { return version_5 ? utf8_to_narrow(utf8) : utf8; }

    void refuse(uint32_t line, std::string reason) {
        if (refused_line) return;
        refused_line = header_lines + line + 1;
        refusal = std::move(reason);
    }

    void section(const RegSection<Unit> &parsed) {
        // The text before a section's root name is "[" or "[-".
        const bool deletion = parsed.kind == REG_SECTION_DELETE_KEY ||
                              (parsed.kind == REG_SECTION_UNKNOWN_ROOT && parsed.text.begin[-1] == '-');
        if (deletion) return refuse(parsed.line, "key deletions are not imported");
        if (parsed.kind == REG_SECTION_UNKNOWN_ROOT)
            return refuse(parsed.line, "a key outside the four roots: " + reg_decode_string(parsed.text, false));
        current.root = parsed.root->key;
        current.root_name = parsed.root->long_name;
        // The key's parts as the loader takes them: empty parts (of "A\\B", or after a trailing "\") name no key.
        std::string path;
        for (const Unit *at = parsed.text.begin; at < parsed.text.end;) {
            const Unit *stop = at;
            while (stop < parsed.text.end && *stop != '\\') ++stop;
            if (stop > at) path += (path.empty() ? "" : "\\") + reg_decode_string(RegSpan<Unit>{at, stop}, false);
            at = stop + 1;
        }
        current.key_path = narrow(path);
    }

    bool keeps_hex_bytes(uint32_t) const { return true; }

    void value(const RegValue<Unit> &parsed) {
        ImportValue value = current;
        value.line = static_cast<int>(header_lines + parsed.first_line + 1);
        value.name = narrow(reg_decode_string(parsed.name, true));
        switch (parsed.form) {
            case REG_DATA_DELETE:
                return refuse(parsed.first_line, "value deletions are not imported");
            case REG_DATA_TEXT:
                value.type = REG_SZ;
                value.data = narrow(reg_decode_string(parsed.data, true)) + std::string(1, '\0');
                break;
            case REG_DATA_DWORD:
                value.type = REG_DWORD;
                for (int i = 0; i < 4; i++) value.data.push_back(static_cast<char>((parsed.number >> (8 * i)) & 0xff));
                break;
            case REG_DATA_HEX:
                value.type = parsed.type;
                value.data = *parsed.bytes;
                if (is_string_type(value.type) && version_5) {
                    if (value.data.size() % 2) return refuse(parsed.first_line, "UTF-16 text data of an odd number of bytes");
                    value.data = utf16le_to_narrow(value.data);
                }
                break;
        }
        if (!refused_line) values->push_back(std::move(value));
    }
};

template <typename Unit>
int parse_units(const Unit *units, size_t count, std::vector<ImportValue> *values, std::string *error) {
    const Unit *body = nullptr;
    uint32_t header_lines = 0;
    bool version_5 = true;
    RegRefusal refusal;
    if (!reg_find_header(units, units + count, &body, &header_lines, &version_5, &refusal)) {
        *error = at_line(refusal.line, import_reason(refusal));
        return 0;
    }
    ImportSink<Unit> sink{version_5, header_lines, values, {}, 0, {}};
    RegBodyParser<Unit, ImportSink<Unit>> parser(body, units + count, sink);
    const bool parsed = parser.run();
    // A refusal of the import comes before any error of the grammar: the parse stops at the first.
    if (sink.refused_line) {
        *error = at_line(sink.refused_line, sink.refusal);
        return 0;
    }
    if (!parsed) {
        *error = at_line(header_lines + parser.refusal.line, import_reason(parser.refusal));
        return 0;
    }
    return 1;
}

}  // namespace

int reg_import_parse(const std::string &bytes, std::vector<ImportValue> *values, std::string *error) {
    RegEncoding encoding;
    size_t start;
    RegRefusal refusal;
    values->clear();
    if (!reg_detect_encoding(bytes.data(), bytes.size(), bytes.size(), &encoding, &start, &refusal)) {
        *error = at_line(refusal.line, import_reason(refusal));
        return 0;
    }
    int parsed;
    if (encoding == REG_ENCODING_UTF16LE) {
        std::vector<uint16_t> units((bytes.size() - start) / 2);
        for (size_t i = 0; i < units.size(); ++i)
            units[i] = static_cast<uint16_t>(static_cast<unsigned char>(bytes[start + 2 * i]) |
                                             static_cast<unsigned char>(bytes[start + 2 * i + 1]) << 8);
        parsed = parse_units(units.data(), units.size(), values, error);
    } else {
        const uint8_t *units = reinterpret_cast<const uint8_t *>(bytes.data());
        parsed = parse_units(units + start, bytes.size() - start, values, error);
    }
    if (!parsed) values->clear();
    return parsed;
}

