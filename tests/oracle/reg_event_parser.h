// The event parser of .reg files: a reader of the format written apart from the product's grammar, kept
// as an oracle for the tests. It decodes each line to UTF-8 and reads it on its own, the simplest reading of
// the format, and reports each section, key deletion, value and value deletion to a visitor with the lines
// it spans. On it stand the loader and the index that came before the grammar's (reg_file_load_reference,
// reg_file_index_by_events), which the tests and the fuzz harness hold the product's loader and index to.
#ifndef HIVEHOUND_TESTS_ORACLE_REG_EVENT_PARSER_H
#define HIVEHOUND_TESTS_ORACLE_REG_EVENT_PARSER_H

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/reg_file/reg_file.h"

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
    bool odd_text_byte;  // UTF-16 text data of an odd byte count, whose last byte `data` leave out
    size_t first_line, last_line;  // 0-based physical lines, inclusive
};

// The key parts of a section's text `inner` (without its brackets and "-"), whose root name ends at `slash`
// (npos: the section names the root itself); empty parts (of "A\\B", or after a trailing "\") are skipped.
void reg_file_split_key(std::string_view inner, size_t slash, std::vector<std::string> *key);

// Parses `bytes`. Returns false at the first syntax error and fills *error; events seen before it have been
// delivered, so a caller that must not act on a broken file parses once without a visitor first.
// `layout` may be null; `visit` may be empty.
bool reg_file_parse(std::string_view bytes, RegFileLayout *layout,
                    const std::function<void(const RegFileEvent &)> &visit, RegFileError *error);

// Loads the file through reg_file_parse's events: once to check it, once to merge; a reg_file_load_tuning
// loader.
bool reg_file_load_reference(std::string_view bytes, const RegFileLoadTarget &target, RegFileError *error);

// Fills image->index, encoding and version from reg_file_parse's events; false at a syntax error. The keys
// and values are where reg_file_index puts them, though numbered and laid in slots otherwise: compare them
// by path (the index's slots are not a hash table here, only a list).
bool reg_file_index_by_events(std::string_view bytes, RegFileImage *image, RegFileError *error);

// An index as text: every live key with the end of its section, and its values that are not gone, sorted by
// path, as two builds of an index number keys and fill slots otherwise. Equal texts are equal indexes.
std::string reg_file_index_text(const RegFileImage &image);

#endif
