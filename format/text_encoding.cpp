// UTF-16LE <-> UTF-8, by hand: the decoder reads surrogate pairs into code points and writes lone surrogates
// in their three-byte form, so nothing read from a file is lost on the way to the single-byte interface.
#include "format/text_encoding.h"

#include <cstdint>
#include <cstring>

namespace {

// Writes the UTF-8 form of `code_point` at `at`, which has room for four bytes; returns the end.
char *put_utf8(char *at, uint32_t code_point) {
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
    return at;
}

void append_utf16_unit(std::string &out, uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

// Reads one UTF-8 sequence at `text[*at]`, advancing *at. Malformed input yields U+FFFD and skips one byte.
// Three-byte surrogate forms are accepted, to read back what utf16le_to_utf8 wrote for a lone surrogate.
uint32_t read_utf8(std::string_view text, size_t *at) {
    const unsigned char lead = static_cast<unsigned char>(text[*at]);
    size_t length;
    uint32_t code_point;
    if (lead < 0x80) {
        ++*at;
        return lead;
    } else if (lead >= 0xC2 && lead < 0xE0) {
        length = 2;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3;
        code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF5) {
        length = 4;
        code_point = lead & 0x07;
    } else {
        ++*at;
        return 0xFFFD;
    }
    if (*at + length > text.size()) {
        ++*at;
        return 0xFFFD;
    }
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[*at + i]);
        if ((next & 0xC0) != 0x80) {
            ++*at;
            return 0xFFFD;
        }
        code_point = (code_point << 6) | (next & 0x3F);
    }
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < smallest[length] || code_point > 0x10FFFF) {
        ++*at;
        return 0xFFFD;
    }
    *at += length;
    return code_point;
}

}  // namespace

namespace {

uint32_t unit_at(std::string_view bytes, size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8;
}

// The code point of the unit at `i` (with the low half of its pair, which advances *i), as the decoder reads
// it: a surrogate that is not part of a pair stands for itself.
uint32_t code_point_at(std::string_view bytes, size_t units, size_t *i) {
    const uint32_t unit = unit_at(bytes, *i);
    if (unit >= 0xD800 && unit < 0xDC00 && *i + 1 < units) {
        const uint32_t low = unit_at(bytes, *i + 1);
        if (low >= 0xDC00 && low < 0xE000) {
            ++*i;
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return unit;
}

// True when the four units at `i` are all below 0x80: one test of eight bytes for the common case.
bool four_ascii_units(std::string_view bytes, size_t i) {
    uint64_t word;
    memcpy(&word, bytes.data() + 2 * i, sizeof word);
    return (word & 0xFF80FF80FF80FF80u) == 0;  // the same mask in either byte order: each unit's top nine bits
}

size_t utf8_length(uint32_t code_point) {
    return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

}  // namespace

// Most registry text is ASCII: units below 0x80 are copied one byte each into room made beforehand (three
// bytes per unit is the most any unit needs, a pair of units four), and only the others go through put_utf8.
void utf16le_to_utf8_into(std::string_view bytes, std::string *out) {
    const size_t units = bytes.size() / 2;
    out->resize(units * 3);
    char *begin = &(*out)[0];
    char *at = begin;
    for (size_t i = 0; i < units; ++i) {
        if (i + 4 <= units && four_ascii_units(bytes, i)) {
            for (size_t k = 0; k < 4; ++k) *at++ = bytes[2 * (i + k)];
            i += 3;
            continue;
        }
        const uint32_t unit = unit_at(bytes, i);
        if (unit < 0x80) {
            *at++ = static_cast<char>(unit);
            continue;
        }
        at = put_utf8(at, code_point_at(bytes, units, &i));
    }
    out->resize(static_cast<size_t>(at - begin));
}

size_t utf16le_utf8_length(std::string_view bytes) {
    const size_t units = bytes.size() / 2;
    size_t length = 0;
    for (size_t i = 0; i < units; ++i) {
        if (i + 4 <= units && four_ascii_units(bytes, i)) {
            length += 4;
            i += 3;
            continue;
        }
        const uint32_t unit = unit_at(bytes, i);
        length += unit < 0x80 ? 1 : utf8_length(code_point_at(bytes, units, &i));
    }
    return length;
}

std::string utf16le_to_utf8(std::string_view bytes) {
    std::string out;
    utf16le_to_utf8_into(bytes, &out);
    return out;
}

std::string utf8_to_utf16le(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    size_t at = 0;
    while (at < text.size()) {
        const uint32_t code_point = read_utf8(text, &at);
        if (code_point >= 0x10000) {
            append_utf16_unit(out, 0xD800 + ((code_point - 0x10000) >> 10));
            append_utf16_unit(out, 0xDC00 + ((code_point - 0x10000) & 0x3FF));
        } else {
            append_utf16_unit(out, code_point);
        }
    }
    return out;
}
