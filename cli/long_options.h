// The long options (--name, --name=value) and -F: their parsing, their checks and the help text. The runs
// they ask for (--import, --key) are search/search_run.h's. A long option is recognised wherever it stands
// on the command line, and before the switch rules run, so it never reaches the rules that take any word
// beginning with n or v; "--" alone and unknown long options stay unknown flags.
#ifndef HIVEHOUND_CLI_LONG_OPTIONS_H
#define HIVEHOUND_CLI_LONG_OPTIONS_H

#include <cstdint>
#include <vector>

#include "search/search.h"

enum ColorMode { COLOR_NEVER, COLOR_ALWAYS, COLOR_AUTO };

struct LongOptions {
    const char *key_path;     // --key=PATH, or null
    uint32_t value_types;     // --types, VALUE_TYPE_* bits; 0 when not given
    int keys;                 // --keys
    int json;                 // --json
    ColorMode color;          // --color[=WHEN]
    int dry_run;              // --dry-run
    int no_logs;              // --no-logs
    const char *undo_path;    // --undo=FILE, or null
    const char *import_path;  // --import=FILE, or null
    const char *since;        // the --since=TIME argument as given, or null
    const char *until;        // the --until=TIME argument as given, or null
    uint64_t since_time;      // its first tick (FILETIME ticks)
    uint64_t until_time;      // the last tick of the day, minute or second that it names
    int count;                // --count
    int list_keys;            // --list-keys
    int only_matching;        // --only-matching
    uint64_t max_count;       // --max-count=N; 0 when not given
    int word;                 // --word
    int whole;                // --whole
    int global;               // --global
    int help;                 // --help
    int version;              // --version
    const char *search_text;  // --regexp=TEXT, or null: the text may be empty or begin with a dash
    const char *replacement;  // --replace=TEXT, or null
    const char *patterns_path;  // --patterns=FILE, or null: the search texts, one per line
    std::vector<const char *> registry_sources;  // each --registry=SOURCE, in order
};

enum LongOptionResult {
    LONG_OPTION_TAKEN,    // applied to `options`
    LONG_OPTION_UNKNOWN,  // not a long option of ours: the caller reports the unknown flag
    LONG_OPTION_BAD,      // ours, with a bad value or a missing one; the reason is on standard error
};

// True for an argument that is a long option's candidate: two dashes and more after them.
int is_long_option(const char *argument);

LongOptionResult long_option_apply(const char *argument, LongOptions *options);

// True for a long option of ours, with a good value or not; reports nothing.
int long_option_known(const char *argument);

// The lines that --help prints after the usage text, one per long option, and the version line.
void print_long_options_help();
void print_version();

// The pattern that matches `text` literally, every character escaped that the engine gives a meaning; and
// the replacement text that puts `text` in literally. Both are new heap blocks for the caller to free().
char *fixed_string_pattern(const char *text);
char *fixed_string_replacement(const char *text);

// Checks the long options against the switches (already in `settings`) and puts them into `settings`. A
// range of key times asks the registry whether its keys have times, which loads it. Returns 0, or the exit
// status after printing the reason on standard error.
int long_options_prepare(const LongOptions *long_options, SearchSettings *settings);

// Creates the undo file of --undo, if one was named, into *undo. Returns 0, or the exit status after
// printing the reason.
int long_options_open_undo(const LongOptions *long_options, UndoFile **undo);

// True for the options that --import takes: itself, --dry-run and --registry.
int long_option_serves_import(const char *argument);

// The machines of a run: one registry (`apart` 0, `count` 1), or `count` machines searched one after the
// other, each a registry of its own (platform/registry.h, registry_plan_machines).
struct RunMachines {
    size_t count;
    int apart;
};

// Names the registry's sources of --registry to the platform layer, before anything loads the registry,
// and sorts them into machines; when they are searched apart, the first machine is the one loaded. Returns
// 0, or the exit status after printing the reason on standard error (on Windows, where the live registry
// is searched, --registry is a usage error).
int long_options_name_sources(const LongOptions *long_options, RunMachines *machines);

// The options that take one registry: --import writes into it, and --undo keeps its old values for an
// --import of that registry. Returns 0, or the exit status after printing the reason on standard error.
int long_options_check_machines(const LongOptions *long_options, const RunMachines *machines);

// Drops the machine searched and names machine `index` of the run in its place (only ever called where
// machines are searched apart, which Windows never does).
void long_options_load_machine(size_t index);

// Checks the command line of --import: `remaining` arguments left after the switches, and `other_option`,
// the first switch or long option given that --import does not take, or null. Returns 0, or the exit status
// after printing the reason on standard error.
int long_options_check_import(int remaining, const char *other_option);

#endif
