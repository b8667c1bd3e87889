// The .reg reader of --import, which writes every value of a .reg file into the registry through
// RegSetValueExA, the write path of a replacement, so that an undo file (or any export of values) can be
// applied on every platform (the run: import_run in search/search_run.h).
#ifndef HIVEHOUND_SEARCH_REG_IMPORT_H
#define HIVEHOUND_SEARCH_REG_IMPORT_H

#include <string>
#include <vector>

#include "platform/registry.h"

struct ImportValue {
    HKEY root;
    std::string root_name;  // the long name, HKEY_CURRENT_USER
    std::string key_path;   // below the root, without a leading backslash, in the single-byte interface's text
    std::string name;       // "" for the default value
    DWORD type;
    std::string data;       // as RegSetValueExA takes them
    int line;               // where the value's line begins in the file
};

// Reads the .reg text `bytes` (UTF-16LE with byte-order mark, or UTF-8 with or without one; version 5 or
// REGEDIT4; the grammar that the registry files load with) into `values`. Returns 1, or 0 with *error
// ("line N: reason") at the first line that is not understood, and no values; deletion lines, roots other
// than the four and UTF-16 text data of an odd byte count are refused too, so that nothing is written from
// a file that cannot be applied whole.
int reg_import_parse(const std::string &bytes, std::vector<ImportValue> *values, std::string *error);

#endif
