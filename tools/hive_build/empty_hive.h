// An empty hive file laid out by hand, for the fixture tool to fill through libhivex.
#ifndef HIVEHOUND_TOOLS_EMPTY_HIVE_H
#define HIVEHOUND_TOOLS_EMPTY_HIVE_H

#include <string>

// The bytes of a hive with only its root key. `file_name` goes into the base block's file name field
// (what a bare path is mounted by, e.g. "\\SystemRoot\\System32\\Config\\SOFTWARE"); ASCII, 31 characters
// at most are kept.
std::string empty_hive_bytes(const std::string &file_name);

#endif
