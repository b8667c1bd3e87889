// Registry data as the value search sees them: the texts that are searched, in order, and the line printed.
//
//   REG_SZ, REG_EXPAND_SZ  one text, the data up to their first zero byte; printed as they are
//   REG_MULTI_SZ           each string of the list; printed joined by " | "
//   REG_DWORD, REG_QWORD   the decimal number, then 0x%08x (0x%016llx); printed "0x0000002a (42)"
//   REG_BINARY             the bytes as lowercase hex pairs joined by commas, as .reg files write them
//   any other type number  as REG_BINARY (REG_NONE, REG_LINK, the resource lists, an application's own types)
// A DWORD or QWORD whose size is not 4 or 8 bytes is shown and searched as binary data. Also the system's
// text for a failed write, as the outcome lines of a change show it.
#ifndef HIVEHOUND_SEARCH_VALUE_TEXT_H
#define HIVEHOUND_SEARCH_VALUE_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

#include "platform/registry.h"

enum ValueForm { FORM_STRING, FORM_LIST, FORM_NUMBER, FORM_BYTES };

struct ValueText {
    ValueForm form;
    // FORM_LIST and FORM_NUMBER: the texts searched, in this order, and where each begins in `display`.
    // FORM_STRING and FORM_BYTES have one text, `display` itself, and keep these empty: a string hit costs
    // one copy of its text. Read them through value_text_pieces, value_text_piece and value_text_offset.
    std::vector<std::string> pieces;
    std::vector<size_t> offsets;
    std::string display;  // what a hit line shows
    uint64_t number;      // FORM_NUMBER: the value
};

ValueText value_text_make(DWORD type, const BYTE *data, DWORD size);

inline int value_text_is_single(const ValueText &text) {
    return text.form == FORM_STRING || text.form == FORM_BYTES;
}

// The number of texts searched, text `index` of them, and where it begins in `display`.
inline size_t value_text_pieces(const ValueText &text) { return value_text_is_single(text) ? 1 : text.pieces.size(); }
inline const std::string &value_text_piece(const ValueText &text, size_t index) {
    return value_text_is_single(text) ? text.display : text.pieces[index];
}
inline size_t value_text_offset(const ValueText &text, size_t index) {
    return value_text_is_single(text) ? 0 : text.offsets[index];
}

// The REG_MULTI_SZ data of `strings`: each string and its zero byte, and one more zero byte at the end.
std::string value_text_list_data(const std::vector<std::string> &strings);

// "REG_SZ", "REG_DWORD", "REG_NONE", ... for a type the system names; otherwise the number as "0x%08x"
// ("0xffff0012"), since a type of an application's own has no name to give.
std::string value_type_name(DWORD type);

// The system's text for a failed registry call's status, as the platform gives it (its line end included),
// or "<unknown error>" where it has none.
std::string value_text_system_message(LONG status);

#endif
