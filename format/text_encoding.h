// Conversions between UTF-16LE (what version-5 .reg files and their hex(2)/hex(7) data hold) and UTF-8 (what
// the single-byte interface speaks on POSIX, and what the .reg writers build their lines in everywhere).
//
// UTF-16 to UTF-8 is lossless for every sequence of code units: a lone surrogate is kept as its three-byte
// form (as WTF-8 does), and UTF-8 to UTF-16 reads that form back, so data that go through both directions
// unchanged come out byte for byte. Bytes that are not UTF-8 at all become U+FFFD on the way to UTF-16.
#ifndef HIVEHOUND_FORMAT_TEXT_ENCODING_H
#define HIVEHOUND_FORMAT_TEXT_ENCODING_H

#include <string>
#include <string_view>

// `bytes` is UTF-16LE; an odd last byte is ignored (callers check the length when it matters).
std::string utf16le_to_utf8(std::string_view bytes);
// The same into *out, whose old contents it replaces and whose memory it reuses: a reader that converts one
// text after another into the same string allocates only when a text is longer than all before it.
void utf16le_to_utf8_into(std::string_view bytes, std::string *out);
// The length in bytes of utf16le_to_utf8(bytes), counted without building it.
size_t utf16le_utf8_length(std::string_view bytes);

// Returns UTF-16LE bytes, two per code unit, without byte-order mark.
std::string utf8_to_utf16le(std::string_view text);

#endif
