// The settings and entry points behind the long options: value types beyond the two string types, key names,
// JSON and coloured output, dry runs, undo files and a range of key times. A `SearchExtras` of all zeros is a
// run without long options, whose every line comes from the plain walk and `SearchValue` as before.
#ifndef HIVEHOUND_SEARCH_SEARCH_EXTRAS_H
#define HIVEHOUND_SEARCH_SEARCH_EXTRAS_H

#include <cstdint>

#include "platform/registry.h"

struct SearchOptions;
struct UndoFile;

// Bits of `SearchExtras::value_types`.
enum ValueTypeBit : uint32_t {
    VALUE_TYPE_SZ = 1u << 0,
    VALUE_TYPE_EXPAND_SZ = 1u << 1,
    VALUE_TYPE_MULTI_SZ = 1u << 2,
    VALUE_TYPE_DWORD = 1u << 3,
    VALUE_TYPE_QWORD = 1u << 4,
    VALUE_TYPE_BINARY = 1u << 5,
    VALUE_TYPE_OTHER = 1u << 6,  // every type number but the six above: REG_NONE, REG_LINK, resource lists, ...
};
constexpr uint32_t VALUE_TYPES_DEFAULT = VALUE_TYPE_SZ | VALUE_TYPE_EXPAND_SZ;
constexpr int EXTRAS_ROOT_LIMIT = 4;

struct SearchExtras {
    uint32_t value_types;  // VALUE_TYPE_* bits; 0 stands for VALUE_TYPES_DEFAULT
    int32_t typed_walk;    // 1: the walk hands every value to SearchTypedValue instead of SearchValue
    int32_t match_keys;    // --keys
    int32_t json;          // --json
    int32_t color;         // colour is on (--color=always, or auto on a terminal)
    int32_t dry_run;       // --dry-run
    int32_t fixed_string;  // -F: the search and replacement texts were taken literally (main escapes them)
    UndoFile *undo;        // --undo: where each change's old state goes first; null without it
    const char *root_name; // the root being searched, for JSON lines and undo entries
    // --since and --until: only hits in keys whose last-write time lies from since_time to until_time (FILETIME
    // ticks, both included); a key without a time is outside every range.
    int32_t time_range;
    uint64_t since_time, until_time;
    // The time of the key whose values are being searched, asked for at its first hit: the walk clears
    // key_time_read as it comes to each key's values.
    int32_t key_time_read;
    uint64_t key_time;
    // Counts per root for the last JSON line, in the order the roots were searched.
    const char *counted_roots[EXTRAS_ROOT_LIMIT];
    int32_t counts[EXTRAS_ROOT_LIMIT];
    int32_t counted;
};

// Sets `typed_walk` from the other settings: any of them but --keys needs the typed value search.
void search_extras_prepare(SearchExtras *extras);

// Searches one value of any type under the long options' settings; the walk calls it in place of
// SearchValue while `typed_walk` is set. `data` holds `size` bytes and one terminating zero byte more.
// Returns 1 when the value counts as a match.
int SearchTypedValue(HKEY key, const char *name, const BYTE *data, DWORD size, DWORD type, SearchOptions *options,
                     const char *path);

// Under --keys: matches the name of subkey `name` of the key at `path` and prints the hit. `written` is the
// subkey's last-write time as its enumeration gave it. Returns 1 on a match.
int SearchKeyName(const char *path, const char *name, const FILETIME *written, SearchOptions *options);

// The root lines: the header before a root's walk, its count after it, and after the last root the JSON
// counts line. Text output prints exactly the plain run's lines; JSON output prints only the last one.
void report_root_begin(SearchOptions *options, const char *root_name);
void report_root_end(SearchOptions *options, const char *root_name, int count);
void report_run_end(SearchOptions *options);

#endif
