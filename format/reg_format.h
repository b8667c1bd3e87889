// The fixed texts and forms of the .reg export format, shared by its reader, its writers and the importer.
//
// A version-5 file is UTF-16LE with a byte-order mark; a REGEDIT4 file is single-byte text. Both begin with
// their header line, and both end every line with CR LF.
#ifndef HIVEHOUND_FORMAT_REG_FORMAT_H
#define HIVEHOUND_FORMAT_REG_FORMAT_H

constexpr char REG_HEADER_VERSION_5[] = "Windows Registry Editor Version 5.00";
constexpr char REG_HEADER_REGEDIT4[] = "REGEDIT4";
constexpr char REG_BYTE_ORDER_MARK_UTF16LE[] = "\xFF\xFE";
constexpr char REG_BYTE_ORDER_MARK_UTF8[] = "\xEF\xBB\xBF";

// How a value's data are written: "..." , dword:, or hex:/hex(N):.
enum RegValueForm { REG_FORM_STRING, REG_FORM_DWORD, REG_FORM_HEX };

#endif
