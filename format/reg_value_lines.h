// The lines that set one value in a .reg file, as Windows' registry editor writes them. The one writer of
// value lines: the commits that rewrite .reg files (platform/posix/reg_file/reg_file_write.cpp) and the undo
// files of every platform (search/undo_file.cpp) both write through it, so that a value reads back from
// either as the same bytes and the two wrap long data alike.
//
// The forms: "name"="text" for a REG_SZ that is one line ended by its only zero byte; "name"=dword:%08x for
// a REG_DWORD of four bytes; hex: for REG_BINARY and hex(N): for every other type, the data as two-digit
// bytes separated by commas. A byte goes on the current line while the line, with the byte, its comma and a
// backslash, stays within 80 columns; otherwise the line ends in "\" and the next begins with two spaces.
// Columns are counted in the bytes of the UTF-8 line. A name or text is quoted with \ before each \ and ".
#ifndef HIVEHOUND_FORMAT_REG_VALUE_LINES_H
#define HIVEHOUND_FORMAT_REG_VALUE_LINES_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "format/reg_format.h"

// True for the types whose data are text (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ), which a version-5 file holds
// in hex form as UTF-16LE.
bool reg_value_type_is_text(uint32_t type);

// True when the value can be written as a "..." line, and as a dword: line.
bool reg_value_fits_string_form(uint32_t type, std::string_view data);
bool reg_value_fits_dword_form(uint32_t type, std::string_view data);

// The form the registry editor gives a value of its own: "..." when it fits, else dword: when it fits,
// else hex.
RegValueForm reg_value_natural_form(uint32_t type, std::string_view data);

// The lines of value `name` ("" for the default value, written @) with `type` and `data`, in `form`, which
// must fit them (see above; hex fits every value). The lines are UTF-8 text without line ends: `name` and
// the text of a "..." line go in as they are. `text_hex_as_utf16`: the data of the text types in hex form are
// UTF-8 and written as their UTF-16LE bytes, as a version-5 file holds them; otherwise (REGEDIT4) every
// type's bytes are written as they are.
std::vector<std::string> reg_value_lines(std::string_view name, uint32_t type, std::string_view data, RegValueForm form,
                                         bool text_hex_as_utf16);

#endif
