// The undo file of --undo: a .reg file (version 5, UTF-16LE with byte-order mark, as regedit writes it) that
// holds the state of every value before this run changed it, so that importing it restores them all.
//
// Invariants:
//  1. The file is created by this run (never an existing file) and holds a whole header from the start. It is
//     readable by no one who may not read the registry files as they are when it is created (their
//     strictest mode, their owner where it can be given; 0600 where nothing is known of them).
//  2. Each entry (a section line and one value line) is written and flushed to the disk before the change it
//     undoes is written, so a crash never leaves a change without its entry. An entry that could not be
//     written whole stops its change.
//  3. An entry restores exactly the old state: a value whose name, key path or text cannot pass through
//     UTF-16 unchanged (bytes that are not UTF-8 on POSIX) gets none, and its change is not made.
//  4. A value gets one entry, for the state before its first change in the run: importing the file in order
//     then restores that state even when a value is changed twice.
#ifndef HIVEHOUND_SEARCH_UNDO_FILE_H
#define HIVEHOUND_SEARCH_UNDO_FILE_H

#include <string>

#include "platform/registry.h"

struct UndoFile;

// Creates `path`, which must not exist, and writes the header. Returns null and sets *error on failure.
UndoFile *undo_file_create(const char *path, std::string *error);

// Adds the old state of value `name` of `root_name` + `path` and flushes it. Returns 1, or 0 with *error set.
int undo_file_record(UndoFile *undo, const char *root_name, const char *path, const char *name, DWORD type,
                     const BYTE *data, DWORD size, std::string *error);

void undo_file_close(UndoFile *undo);

#endif
