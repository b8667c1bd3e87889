// --import: every value of a .reg file written into the registry through RegSetValueExA, the write path of a
// replacement, so that an undo file (or any export of values) can be applied on every platform.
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

// Parses `path` and writes its values, printing for each its full path and "Changed to: ..." or "Failed with
// error: ..." (or "Would change to: ..." under `dry_run`, which writes nothing). Returns the exit status: 0
// when every value was written, 1 when a write failed or the output could not be written (the import stops
// there), 2 when the file cannot be read or parsed (then nothing is written; the reason is on standard error).
int reg_import_run(const char *path, int dry_run);

#endif
