// The value-line writer of reg_value_lines.h. Hex data are written a byte at a time, each byte placed on the
// current line or, when the line would pass 80 columns with its backslash, on a new one; O(data size).
#include "format/reg_value_lines.h"

#include "format/text_encoding.h"
#include "platform/registry.h"

namespace {

const size_t HEX_LINE_WIDTH_COLUMNS = 80;  // a line with its trailing "\" included
const char CONTINUATION_INDENT[] = "  ";
const char HEX_DIGITS[] = "0123456789abcdef";

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string hex_label(uint32_t type) {
    if (type == REG_BINARY) return "hex:";
    std::string digits;
    for (uint32_t rest = type;; rest >>= 4) {
        digits.insert(digits.begin(), HEX_DIGITS[rest & 0xF]);
        if (rest < 16) break;
    }
    return "hex(" + digits + "):";
}

void append_hex_lines(std::string first_line, std::string_view bytes, std::vector<std::string> *lines) {
    // A continuation line has room for a byte whatever came before, so none is left without one; the first
    // line ends right after its label when a long name leaves no room there.
    std::string line = std::move(first_line);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const bool last = i + 1 == bytes.size();
        const size_t token_columns = last ? 2 : 3;
        if (line.size() + token_columns + 1 > HEX_LINE_WIDTH_COLUMNS) {
            lines->push_back(line + "\\");
            line = CONTINUATION_INDENT;
        }
        const unsigned char byte = static_cast<unsigned char>(bytes[i]);
        line += HEX_DIGITS[byte >> 4];
        line += HEX_DIGITS[byte & 0xF];
        if (!last) line += ',';
    }
    lines->push_back(std::move(line));
}

}  // namespace

bool reg_value_type_is_text(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

bool reg_value_fits_string_form(uint32_t type, std::string_view data) {
    return type == REG_SZ && !data.empty() && data.find('\0') == data.size() - 1 &&
           data.find_first_of("\r\n") == std::string_view::npos;
}

bool reg_value_fits_dword_form(uint32_t type, std::string_view data) { return type == REG_DWORD && data.size() == 4; }

RegValueForm reg_value_natural_form(uint32_t type, std::string_view data) {
    if (reg_value_fits_string_form(type, data)) return REG_FORM_STRING;
    if (reg_value_fits_dword_form(type, data)) return REG_FORM_DWORD;
    return REG_FORM_HEX;
}

std::vector<std::string> reg_value_lines(std::string_view name, uint32_t type, std::string_view data, RegValueForm form,
                                         bool text_hex_as_utf16) {
    const std::string prefix = (name.empty() ? std::string("@") : quoted(name)) + "=";
    if (form == REG_FORM_STRING) return {prefix + quoted(data.substr(0, data.size() - 1))};
    if (form == REG_FORM_DWORD) {
        std::string line = prefix + "dword:";
        for (int i = 3; i >= 0; --i) {
            const unsigned char byte = static_cast<unsigned char>(data[i]);
            line += HEX_DIGITS[byte >> 4];
            line += HEX_DIGITS[byte & 0xF];
        }
        return {line};
    }
    std::vector<std::string> lines;
    if (text_hex_as_utf16 && reg_value_type_is_text(type)) {
        append_hex_lines(prefix + hex_label(type), utf8_to_utf16le(data), &lines);
    } else {
        append_hex_lines(prefix + hex_label(type), data, &lines);
    }
    return lines;
}
