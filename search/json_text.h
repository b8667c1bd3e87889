// JSON strings for the --json output: UTF-8, every byte kept.
//
// The single-byte interface's text is first converted to UTF-8 (on Windows from the active code page; on POSIX
// it is UTF-8 already). A byte that does not belong to a valid UTF-8 sequence is written as the escape
// \udcXX (XX its value), the form Python's "surrogateescape" reads back into the byte, so no byte is lost
// and every line stays valid JSON.
#ifndef HIVEHOUND_SEARCH_JSON_TEXT_H
#define HIVEHOUND_SEARCH_JSON_TEXT_H

#include <string>
#include <string_view>

// Appends `text` as a quoted JSON string.
void json_append_string(std::string *out, std::string_view text);

// Appends "name": with a comma before it unless `out` ends in "{" or "[".
void json_append_key(std::string *out, const char *name);

// Appends "name": and the quoted `text`, with a comma before it unless `out` ends in "{".
void json_append_field(std::string *out, const char *name, std::string_view text);

// Appends "name": and the number.
void json_append_number(std::string *out, const char *name, unsigned long long number);

// The position `offset` of `text` as a byte offset in its UTF-8 form.
size_t json_offset(std::string_view text, size_t offset);

#endif
