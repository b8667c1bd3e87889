// Reading and rewriting .reg files: the parser that both the loader and the writer use, and the one-value
// rewrite.
//
// The parser walks the file once and reports each section, key deletion, value and value deletion to a
// visitor, with the physical lines it spans, so that the writer can replace exactly the lines of one value.
// Data reach the visitor already in the single-byte interface's form (UTF-8 text, see reg_file_read.cpp).
#ifndef HIVEHOUND_PLATFORM_POSIX_REG_FILE_H
#define HIVEHOUND_PLATFORM_POSIX_REG_FILE_H

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/registry.h"

enum RegFileEncoding { REG_FILE_UTF8, REG_FILE_UTF8_BOM, REG_FILE_UTF16LE };
enum RegFileVersion { REG_FILE_REGEDIT4, REG_FILE_VERSION_5 };
// How a value's data are written: "..." , dword:, or hex:/hex(N):.
enum RegValueForm { REG_FORM_STRING, REG_FORM_DWORD, REG_FORM_HEX };

struct RegFileLine {
    size_t offset;      // in the file's bytes
    size_t length;      // bytes, line end included
    size_t eol_length;  // bytes of the line end: 0 on a last line without one
};

struct RegFileLayout {
    RegFileEncoding encoding = REG_FILE_UTF8;
    RegFileVersion version = REG_FILE_VERSION_5;
    std::vector<RegFileLine> lines;  // filled only when the caller asks for the layout
};

enum RegFileEventKind {
    REG_EVENT_SECTION,         // [key]: later values belong to `key`
    REG_EVENT_DELETE_KEY,      // [-key]: the key and its subtree go; values until the next section are ignored
    REG_EVENT_VALUE,           // "name"=data
    REG_EVENT_DELETE_VALUE,    // "name"=-
    REG_EVENT_UNKNOWN_ROOT,    // a section under a root this layer does not serve; its values are ignored
};

struct RegFileEvent {
    RegFileEventKind kind;
    int root;                             // ROOT_* of registry_tree.h
    const std::vector<std::string> *key;  // the current section's path below the root, stored case
    std::string name;                     // value name ("" for @); for REG_EVENT_UNKNOWN_ROOT the section text
    DWORD type;
    std::string data;
    RegValueForm form;
    size_t first_line, last_line;  // 0-based physical lines, inclusive
};

struct RegFileError {
    size_t line = 0;  // 1-based
    std::string reason;
};

// Parses `bytes`. Returns false at the first syntax error and fills *error; events seen before it have been
// delivered, so a caller that must not act on a broken file parses once without a visitor first.
// `layout` may be null; `visit` may be empty.
bool reg_file_parse(const std::string &bytes, RegFileLayout *layout,
                    const std::function<void(const RegFileEvent &)> &visit, RegFileError *error);

// Where one value stands in a file, as a merge of that file alone sees it.
struct RegFileValueSpot {
    bool live = false;  // false after a "name"=- line
    size_t first_line = 0, last_line = 0;
    RegValueForm form = REG_FORM_STRING;
    std::string name_in_file;  // the name as the file spells it
    DWORD type = REG_NONE;
    std::string data;
};

// A key with a live section in the file (a key without one has no entry).
struct RegFileKeySpot {
    size_t section_last = 0;  // last line of its last live section
    std::unordered_map<std::string, RegFileValueSpot> values;  // by upper-cased name
};

// What the writer knows of one file as this run last read or wrote it: its bytes, their lines, and where
// every key and value stands. A write whose file still holds exactly these bytes goes straight to the
// value's lines; any other file is parsed again. Empty (`valid` false) until the first write.
struct RegFileImage {
    bool valid = false;
    std::string bytes;
    RegFileLayout layout;
    // By key path: the root's number, then "\" and each part upper-cased, so that a key's subtree is one
    // range of the ordered map (what a [-key] line removes).
    std::map<std::string, RegFileKeySpot> keys;
};

// Writes value `name` of the key `root`\`key` into the .reg file at `path`, under an exclusive lock, in the
// file's own form, and replaces the file atomically (see reg_file_write.cpp for what is on disk when).
// `image`: this run's knowledge of the file, kept between writes to it; it is brought up to date by every
// call, and a caller keeps one per file and never changes it.
// `old_type` and `old_data`: the value as the caller read it. When given, the value must still be in the file
// with that type and those data: ERROR_FILE_NOT_FOUND if it is gone, ERROR_WRITE_FAULT if another program
// changed it meanwhile (its change is kept). When null, a missing value is added to the key's last section.
// Returns ERROR_SUCCESS or a status for FormatMessageA; on failure the file is as it was.
LONG reg_file_write_value(const std::string &path, int root, const std::vector<std::string> &key,
                          const std::string &name, DWORD type, const std::string &data, const DWORD *old_type,
                          const std::string *old_data, RegFileImage *image);

// True when the file may be rewritten: write permission on the file and on its folder, a file system that is
// not mounted read-only, and at least one write bit in the file's mode (so that a chmod a-w file stays
// read-only even for root, who passes every access() check).
bool reg_file_is_writable(const std::string &path);

#endif
