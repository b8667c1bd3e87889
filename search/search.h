// The registry search: the key tree walk (`SearchKey`) and the search and replacement of one string value
// (`SearchValue`), with the run's settings (`SearchOptions`).
#ifndef HIVEHOUND_SEARCH_SEARCH_H
#define HIVEHOUND_SEARCH_SEARCH_H

#include <cstdint>

#include "platform/registry.h"
#include "regex/regexp.h"
#include "search/search_extras.h"

// The exit statuses of a run: completed whatever it found; completed, but something failed (a registry file,
// a write, an entry, the output); a usage error or a pattern that does not compile.
enum RunStatus { STATUS_DONE = 0, STATUS_FAILED = 1, STATUS_USAGE_ERROR = 2 };

// The run's settings: one instance owned by main, passed by address to every search call.
struct SearchOptions {
    regexp *pattern;           // compiled search pattern
    const char *replacement;   // the replacement argument itself, or null when not replacing
    int32_t search_names;      // -n
    int32_t search_data;       // -v, -vr, and the default
    int32_t replace_data;      // -vr
    int32_t ignore_case;       // -i
    int32_t confirm;           // 1 until -q or an "a" answer clears it for the rest of the run
    int32_t failed;            // 1 once something failed that the exit status must show (a write, an entry)
    int32_t stopped;           // 1 once standard output failed: nothing more is searched or written
    SearchExtras extras;       // the long options' settings; all zero without them
};

// Checks that standard output has taken everything printed so far, after writing out its buffer when
// `flush` is set. At the first failure it says so in one line on standard error (not for a closed pipe,
// which ends a run as quietly as it ends other tools) and sets `failed` and `stopped`. Returns 1 while
// the output is good.
int SearchCheckOutput(SearchOptions *options, int flush);

// Searches everything below `key` (its subkeys depth first, then its own values) and returns the number of
// values that matched. `path` is the key's path, "" for a root; it is only read. Returns early, with the
// count so far, once `stopped` is set.
int SearchKey(HKEY key, SearchOptions *options, const char *path);

// Asks whether to write `new_value` (unless confirmation is off) and reads the answer; before it waits, the
// output is written out and every accepted change committed. Returns 1 to write it; an "a" answer also turns
// confirmation off for the rest of the run.
int SearchConfirmChange(HKEY key, const char *new_value, SearchOptions *options);

// Searches one REG_SZ or REG_EXPAND_SZ value; prints its hit line and, in replace mode, proposes, confirms
// and writes the change. Returns 1 when the data or the name matched, else 0. `data` is not changed.
int SearchValue(HKEY key, const char *name, const char *data, DWORD type, SearchOptions *options,
                const char *path);

// SearchValue for data as the registry stores them: `size` bytes, of which the text before the first zero
// byte is searched, printed and replaced. A change keeps the bytes after that zero byte as they were.
int SearchStoredValue(HKEY key, const char *name, const char *data, size_t size, DWORD type,
                      SearchOptions *options, const char *path);

#endif
