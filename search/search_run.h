// The runs that the command line starts: the search of the selected roots (or of the one key that --key
// names, which is searched as a root of its own) and the import of a .reg file (--import). Each prints the
// lines around the walks, commits what it changed, and leaves in the state what the exit status must show.
#ifndef HIVEHOUND_SEARCH_SEARCH_RUN_H
#define HIVEHOUND_SEARCH_SEARCH_RUN_H

#include "platform/registry.h"
#include "search/search.h"

// One walk of a run: the key walked (a root, or the key of --key), the root's name for the lines around it,
// and the key's path below the root ("" for the root itself, else "\SOFTWARE\...").
struct SearchRoot {
    HKEY key;
    const char *root_name;
    const char *path;
};

// Searches each of the `count` roots in order (at most SEARCH_ROOT_LIMIT), each between its header and its
// count line (under --json, the counts line after the last); stops once the output fails. In replace mode
// every change is committed once the last root is walked (on Windows after each root's walk), so that a
// change that cannot be kept shows in the exit status; a commit may come sooner (registry_change_ticket).
void search_roots(const SearchRoot *roots, int count, SearchState *state);

// The key that --key names: its root and its path in stored case ("\SOFTWARE\..."), opened.
struct KeyScope {
    HKEY root;
    const char *root_name;
    char *path;  // heap block; key_scope_close frees it
    HKEY key;    // open; the root itself when the path is empty
};

// Opens the key of `text`, resolving its path one key at a time without regard to case, so that the printed
// paths show the names as stored. Returns 0, or the exit status after printing the reason on standard
// error: 2 for a text that names no root, 1 for a key that does not exist or cannot be opened. `machine`,
// when not null, names the machine searched in that reason.
int key_scope_open(const char *text, KeyScope *scope, const char *machine = nullptr);

// Whether `text` begins with a root's name, the check key_scope_open makes first, with no registry call:
// 0, or 2 after printing the reason on standard error.
int key_scope_check_root(const char *text);

// The scope as the one walk of search_roots.
SearchRoot key_scope_root(const KeyScope *scope);

// Closes the scope's key and frees its path; a scope of all zeros (none opened) is left alone.
void key_scope_close(KeyScope *scope);

// Reads the .reg file `path` and writes its values, printing for each its full path and "Changed to: ..." or
// "Failed with error: ..." (or "Would change to: ..." under `dry_run`, which writes nothing). Returns the exit
// status: 0 when every value was written, 1 when a write failed or the output could not be written (the
// import stops there), 2 when the file cannot be read or parsed (then nothing is written; the reason is on
// standard error).
int import_run(const char *path, int dry_run);

#endif
