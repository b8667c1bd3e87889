// JSON string escaping with a strict UTF-8 check; see json_text.h.
#include "search/json_text.h"

#include <cstdio>

#include "search/text_convert.h"

namespace {

// Length of the valid UTF-8 sequence at `at` (1 to 4), or 0 when the byte there starts none.
size_t utf8_sequence_length(const unsigned char *at, size_t left) {
    unsigned char lead = at[0];
    if (lead < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
    // Leads 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII
    // characters.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // After 0xe0 a second byte below 0xa0 would encode a value under U+0800, which has a
        // shorter form.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;  // no surrogates
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        // F4 8F BF BF is U+10FFFF, the last code point, so a second byte of 0x90 or more is out of
        // range.
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // The length test must come first: it keeps a sequence cut off by the end of the text from
    // being read past `left`.
    if (left < length || at[1] < low || at[1] > high) return 0;
    for (size_t i = 2; i < length; i++)
        if (at[i] < 0x80 || at[i] > 0xbf) return 0;
    return length;
}

void append_comma(std::string *out) {
    // The last byte written tells whether a member came before. A string value ending in a brace
    // cannot mislead this, since its closing quote follows.
    if (!out->empty() && out->back() != '{' && out->back() != '[') out->push_back(',');
}

}  // namespace

void json_append_string(std::string *out, std::string_view text) {
    std::string utf8 = narrow_to_utf8(text);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(utf8.data());
    char escape[8];
    out->push_back('"');
    for (size_t i = 0; i < utf8.size();) {
        unsigned char byte = bytes[i];
        size_t length = utf8_sequence_length(bytes + i, utf8.size() - i);
        if (length == 0) {
            snprintf(escape, sizeof escape, "\\udc%02x", byte);
            *out += escape;
            i++;
            continue;
        }
        if (byte == '"' || byte == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(byte));
        } else if (byte == '\n') {
            *out += "\\n";
        } else if (byte == '\r') {
            *out += "\\r";
        } else if (byte == '\t') {
            *out += "\\t";
        } else if (byte < 0x20) {
            snprintf(escape, sizeof escape, "\\u%04x", byte);
            *out += escape;
        } else {
            out->append(utf8, i, length);
        }
        i += length;
    }
    out->push_back('"');
}

void json_append_key(std::string *out, const char *name) {
    append_comma(out);
    json_append_string(out, name);
    out->push_back(':');
}

void json_append_field(std::string *out, const char *name, std::string_view text) {
    json_append_key(out, name);
    json_append_string(out, text);
}

void json_append_number(std::string *out, const char *name, unsigned long long number) {
    json_append_key(out, name);
    *out += std::to_string(number);
}

// Counts bytes before JSON escaping, so a newline ahead of the match adds one, not the two
// characters of its escape.
size_t json_offset(std::string_view text, size_t offset) {
    if (offset > text.size()) offset = text.size();
    return narrow_to_utf8(text.substr(0, offset)).size();
}
