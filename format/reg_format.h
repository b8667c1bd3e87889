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

// The registry nests keys at most this many levels below a root; a section that would make a deeper key is
// refused, so every tree that a walk recurses through is as deep as a real registry can be.
inline constexpr unsigned REG_KEY_DEPTH_LIMIT = 512;

// Why a file is refused: the reasons that every reader of the format gives, after the file's name and the
// line (reg_grammar.h finds them). Inline, so that each has one address in the program: a caller may tell
// them apart by it.
inline constexpr char REG_REFUSAL_BIG_ENDIAN[] =
    "UTF-16 big-endian files are not supported; save the file as UTF-16LE or UTF-8";
inline constexpr char REG_REFUSAL_ODD_UTF16[] = "the UTF-16 file has an odd number of bytes";
inline constexpr char REG_REFUSAL_NO_HEADER[] =
    "not a registry file: the first line must be \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"";
inline constexpr char REG_REFUSAL_EMPTY[] =
    "empty file: a registry file begins with \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"";
inline constexpr char REG_REFUSAL_SECTION_END[] = "a section must end with \"]\"";
inline constexpr char REG_REFUSAL_KEY_ZERO[] = "a key name may not contain a zero byte";
inline constexpr char REG_REFUSAL_SECTION_NO_KEY[] = "a section must name a key";
inline constexpr char REG_REFUSAL_TOO_DEEP[] = "a key may lie at most 512 levels below its root";
inline constexpr char REG_REFUSAL_VALUE_OUTSIDE[] = "a value must follow a section";
inline constexpr char REG_REFUSAL_NAME_QUOTE[] = "the value name has no closing quote";
inline constexpr char REG_REFUSAL_NAME_ZERO[] = "a value name may not contain a zero byte";
inline constexpr char REG_REFUSAL_NO_EQUALS[] = "expected \"=\" after the value name";
inline constexpr char REG_REFUSAL_TEXT_QUOTE[] = "the text has no closing quote";
inline constexpr char REG_REFUSAL_AFTER_TEXT[] = "unexpected text after the closing quote";
inline constexpr char REG_REFUSAL_DWORD[] = "dword: needs 1 to 8 hex digits";
inline constexpr char REG_REFUSAL_HEX_TYPE[] = "hex( needs a type of 1 to 8 hex digits and \")\"";
inline constexpr char REG_REFUSAL_HEX_COLON[] = "expected \":\" after hex";
inline constexpr char REG_REFUSAL_HEX_PAST_END[] = "hex data continue past the end of the file";
inline constexpr char REG_REFUSAL_HEX_EMPTY_BYTE[] = "empty byte in hex data";
inline constexpr char REG_REFUSAL_DATA[] = "unrecognised value data";
inline constexpr char REG_REFUSAL_LINE[] = "expected a section, a value or a comment";

#endif
