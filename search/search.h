// The registry search: the run's settings (`SearchSettings`, what the command line asked for) and its state
// (`SearchState`: the answers, the counts and the output's health), the key tree walk (`SearchKey`), the
// search and replacement of one value of any type (`SearchValue`) and of a key's name (`SearchKeyName`).
// The runs that drive them over roots, a --key scope and an --import file are in search/search_run.h.
#ifndef HIVEHOUND_SEARCH_SEARCH_H
#define HIVEHOUND_SEARCH_SEARCH_H

#include <cstdint>

#include "platform/registry.h"
#include "regex/regexp.h"

struct PatternSet;
struct UndoFile;

// The exit statuses of a run: completed whatever it found; completed, but something failed (a registry file,
// a write, an entry, the output); a usage error or a pattern that does not compile.
enum RunStatus { STATUS_DONE = 0, STATUS_FAILED = 1, STATUS_USAGE_ERROR = 2 };

// Bits of `SearchSettings::value_types`.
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
constexpr int SEARCH_ROOT_LIMIT = 4;

// What the command line asked for; read only while the run goes.
struct SearchSettings {
    regexp *pattern;          // compiled search pattern; null under --patterns
    PatternSet *pattern_set;  // --patterns: the lines searched in its place, or null
    const char *replacement;  // the replacement text (escaped under -F), or null when not replacing
    int32_t search_names;     // -n
    int32_t search_data;      // -v, -vr, and the default
    int32_t replace_data;     // -vr
    int32_t ignore_case;      // -i
    int32_t confirm;          // 1 unless -q: each change is asked for
    uint32_t value_types;     // --types, VALUE_TYPE_* bits; 0 stands for VALUE_TYPES_DEFAULT
    int32_t match_keys;       // --keys
    int32_t json;             // --json
    int32_t color;            // colour is on (--color=always, or auto on a terminal)
    int32_t dry_run;          // --dry-run
    int32_t fixed_string;     // -F: the search and replacement texts are taken literally (main escapes them)
    // --since and --until: only hits in keys whose last-write time lies from since_time to until_time (FILETIME
    // ticks, both included); a key without a time is outside every range.
    int32_t time_range;
    uint64_t since_time, until_time;
    // Output modes, search only: --count prints the count lines alone, --list-keys each key that holds a hit
    // once, --only-matching the matched text in place of the data.
    int32_t count_only;
    int32_t list_keys;
    int32_t only_matching;
    uint64_t max_hits;          // --max-count: the run stops after this many hits in all; 0 for no limit
    RegexpBounds match_bounds;  // --word, --whole; REGEXP_ANYWHERE without them
    int32_t global;             // --global: a change replaces every match of each text, not the first
};

// What the run has done so far. search_state_start gives the state a run begins with.
struct SearchState {
    const SearchSettings *settings;
    int32_t confirm;   // settings->confirm until an "a" answer clears it for the rest of the run
    int32_t failed;    // 1 once something failed that the exit status must show (a write, an entry)
    int32_t stopped;   // 1 once standard output failed: nothing more is searched or written
    UndoFile *undo;    // --undo: where each change's old state goes first; null without it. Not owned.
    const char *root_name;  // the root being searched, for JSON lines and undo entries
    const char *source;     // the machine being searched, for JSON lines (registry_source_name); null: ""
    // The time of the key whose values are being searched, asked for at its first hit: the walk clears
    // key_time_read as it comes to each key's values.
    int32_t key_time_read;
    uint64_t key_time;
    // Counts per root for the last JSON line, in the order the roots were searched.
    const char *counted_roots[SEARCH_ROOT_LIMIT];
    int32_t counts[SEARCH_ROOT_LIMIT];
    int32_t counted;
    // The type numbers whose values the walk hands to SearchValue under --types, made from the settings at the
    // start: bit N for type number N below 63, bit 63 for every type number from 63 up (all of them "other").
    uint64_t selected_type_numbers;
    // --max-count: the hits of the run so far, and 1 once they reached settings->max_hits, which ends the
    // walk as `stopped` does, but with the counts printed.
    uint64_t hits;
    int32_t hit_limit_reached;
    // --list-keys: 1 once the key whose values are being searched has been listed, by its name's hit or by
    // its first value hit.
    int32_t key_listed;
    // Set by a walk that read the value elsewhere (search/walk_parallel.h) for the one SearchValue call:
    // the file that holds the value, as registry_value_origin gave it there, in place of asking the key.
    int32_t value_origin_given;
    const char *value_origin;
};

SearchState search_state_start(const SearchSettings *settings);

// The state for the search of the next machine of a run: its counts, its --max-count hits and what was
// listed start again; whether the run failed or stopped, the answers (an "a") and the undo file stay.
void search_state_next_machine(SearchState *state, const char *source);

// Checks that standard output has taken everything printed so far, after writing out its buffer when
// `flush` is set. At the first failure it says so in one line on standard error (not for a closed pipe,
// which ends a run as quietly as it ends other tools) and sets `failed` and `stopped`. Returns 1 while
// the output is good.
int SearchCheckOutput(SearchState *state, int flush);

// Searches everything below `key` (its subkeys depth first, then its own values) and returns the number of
// values (and, under --keys, key names) that matched. `path` is the key's path, "" for a root; it is only
// read. Returns early, with the count so far, once `stopped` or `hit_limit_reached` is set. The walk may read
// the registry in threads (search/walk_parallel.h; on Windows only a search, not a replacement); it prints
// the same bytes and makes the same changes.
int SearchKey(HKEY key, SearchState *state, const char *path);

// Searches one value of a selected type: its data as the texts that value_text.h lists, then, unless the data
// matched, its name. Prints the hit and, in replace mode, proposes, confirms, records and writes the change.
// `data` holds `size` bytes and one zero byte more; they are not changed. Returns 1 when the value counts as
// a match.
int SearchValue(HKEY key, const char *name, const BYTE *data, DWORD size, DWORD type, SearchState *state,
                const char *path);

// Under --keys: matches the name of subkey `name` of the key at `path` and prints the hit. `written` is the
// subkey's last-write time as its enumeration gave it. Returns 1 on a match.
int SearchKeyName(const char *path, const char *name, const FILETIME *written, SearchState *state);

#endif
