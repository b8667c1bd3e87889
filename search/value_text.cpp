// The searched texts and the printed form of each value type; see value_text.h.
#include "search/value_text.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Stands only in the display text and belongs to no piece.
const char LIST_SEPARATOR[] = " | ";

// Keeps the two vectors parallel: offsets[i] is where pieces[i] starts in the display text.
void add_piece(ValueText *text, std::string piece, size_t offset) {
    text->pieces.push_back(std::move(piece));
    text->offsets.push_back(offset);
}

std::string hex_pairs(const BYTE *data, DWORD size) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 3);
    for (DWORD i = 0; i < size; i++) {
        if (i) out.push_back(',');
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 15]);
    }
    return out;
}

// The strings of a list. The list's terminators (one zero byte after the last string, one more for the
// list) are dropped; an empty string inside the list is kept, so that writing the list back loses nothing.
std::vector<std::string> list_strings(const BYTE *data, DWORD size) {
    std::string bytes(reinterpret_cast<const char *>(data), size);
    // Two zero bytes at the end are tried first, then a single one for a list that lacks its own
    // terminator. So "a\0b\0\0" and "a\0b\0" both give "a" and "b".
    if (bytes.size() >= 2 && bytes.compare(bytes.size() - 2, 2, std::string(2, '\0')) == 0)
        bytes.resize(bytes.size() - 2);
    else if (!bytes.empty() && bytes.back() == '\0')
        bytes.resize(bytes.size() - 1);
    std::vector<std::string> strings;
    // Without this return the loop would report one empty string for a list that has none.
    if (bytes.empty()) return strings;
    size_t start = 0;
    for (;;) {
        size_t end = bytes.find('\0', start);
        // The last string has no zero byte after it. When the bytes end in a zero, as "a\0" left
        // from "a\0\0\0", this adds the empty string that follows it.
        if (end == std::string::npos) {
            strings.push_back(bytes.substr(start));
            return strings;
        }
        strings.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

// Writes the form that list_strings reads: "a" and "b" become "a\0b\0\0", and an empty list
// becomes a single zero byte.
std::string value_text_list_data(const std::vector<std::string> &strings) {
    std::string out;
    for (const std::string &text : strings) {
        out += text;
        out += '\0';
    }
    out += '\0';
    return out;
}

ValueText value_text_make(DWORD type, const BYTE *data, DWORD size) {
    ValueText text{};
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        text.form = FORM_STRING;
        // Stops at the first zero byte, or at `size` when the data has no terminator. No pieces
        // are added for this form.
        text.display.assign(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    } else if (type == REG_MULTI_SZ) {
        text.form = FORM_LIST;
        std::vector<std::string> strings = list_strings(data, size);
        for (std::string &piece : strings) {
            // Tests the pieces, not the display text, which is still empty after a leading empty
            // string. "ab" and "c" give "ab | c" with offsets 0 and 5.
            if (!text.pieces.empty()) text.display += LIST_SEPARATOR;
            size_t offset = text.display.size();
            text.display += piece;
            add_piece(&text, std::move(piece), offset);
        }
    } else if ((type == REG_DWORD && size == 4) || (type == REG_QWORD && size == 8)) {
        text.form = FORM_NUMBER;
        uint64_t number = 0;
        // The data is little-endian, so the bytes are taken from last to first: 10 00 00 00 gives
        // 16.
        for (DWORD i = size; i-- > 0;) number = number << 8 | data[i];
        text.number = number;
        char decimal[32], hex[32];
        snprintf(decimal, sizeof decimal, "%" PRIu64, number);
        if (type == REG_DWORD)
            snprintf(hex, sizeof hex, "0x%08" PRIx64, number);
        else
            snprintf(hex, sizeof hex, "0x%016" PRIx64, number);
        text.display = std::string(hex) + " (" + decimal + ")";
        // The decimal starts after the hex digits and " (": in "0x00000010 (16)" that is 10 + 2 =
        // 12. It is added before the hex piece, so the offsets do not ascend here.
        add_piece(&text, decimal, strlen(hex) + 2);
        add_piece(&text, hex, 0);
    } else {
        // Also takes a REG_DWORD or REG_QWORD whose size is not 4 or 8 bytes.
        text.form = FORM_BYTES;
        text.display = hex_pairs(data, size);
    }
    return text;
}

std::string value_type_name(DWORD type) {
    switch (type) {
        case REG_NONE: return "REG_NONE";
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
        case REG_LINK: return "REG_LINK";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_RESOURCE_LIST: return "REG_RESOURCE_LIST";
        case REG_FULL_RESOURCE_DESCRIPTOR: return "REG_FULL_RESOURCE_DESCRIPTOR";
        case REG_RESOURCE_REQUIREMENTS_LIST: return "REG_RESOURCE_REQUIREMENTS_LIST";
        case REG_QWORD: return "REG_QWORD";
        default: break;
    }
    // A type without a name is shown as its number, 12 as "0x0000000c".
    char number[16];
    snprintf(number, sizeof number, "0x%08x", static_cast<unsigned>(type));
    return number;
}

std::string value_text_system_message(LONG status) {
    constexpr DWORD MESSAGE_CAPACITY_BYTES = 4096;
    char message[MESSAGE_CAPACITY_BYTES + 4];
    // Remains the answer when the system has no text for the status.
    strcpy(message, "<unknown error>");
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(status), 0, message,
                   MESSAGE_CAPACITY_BYTES, nullptr);
    return message;
}
