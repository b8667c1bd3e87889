// Conversions between the single-byte interface's text (UTF-8 on POSIX, the active code page on Windows),
// UTF-16LE (what version-5 .reg files hold) and UTF-8 (what JSON output carries).
//
// On POSIX the single-byte text is UTF-8 already, so only UTF-16LE needs work, done by the lossless
// conversion of format/text_encoding.h; on Windows the system converts through the active code page, where
// characters that the code page lacks become its default character.
#ifndef HIVEHOUND_SEARCH_TEXT_CONVERT_H
#define HIVEHOUND_SEARCH_TEXT_CONVERT_H

#include <string>
#include <string_view>

// Zero bytes inside the texts are converted like any other character.
std::string narrow_to_utf16le(std::string_view text);
std::string utf16le_to_narrow(std::string_view bytes);
std::string narrow_to_utf8(std::string_view text);
std::string utf8_to_narrow(std::string_view text);
// A UTF-16LE file's text as UTF-8: on Windows through the system (a lone surrogate becomes U+FFFD), on POSIX
// by the lossless conversion of format/text_encoding.h.
std::string utf16le_text_to_utf8(std::string_view bytes);

#endif
