// The long options and -F; see long_options.h.
//
// Every long option is spelled in full, in small letters; one with a value takes it after "=" in the same
// argument (--key=PATH), never from the next argument, so the search text is found exactly as before. A value
// where none belongs, or none where one is needed, is a usage error (status 2). Repeating an option lets
// the last one count, except --registry, whose sources add up, and --regexp and --replace, which may be given
// once: grep users join repeated patterns, and taking only the last would search for less than was asked.
#include "cli/long_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/console.h"
#include "search/key_time.h"
#include "search/undo_file.h"

#ifndef HIVEHOUND_VERSION
// Used when the build passes no version of its own; --version then prints "hivehound unknown".
#define HIVEHOUND_VERSION "unknown"
#endif

namespace {

// Kept apart from the tables that long_option_apply matches against, so an option added there
// shows up in --help only when a line is added here too. It goes out through fputs, so a percent
// sign needs no doubling.
const char LONG_OPTIONS_HELP[] =
    "  -F  the search text is a fixed string, not a pattern\n"
    "Long options, honoured anywhere on the command line; a value goes after \"=\" in the same argument:\n"
    "  --regexp=TEXT  the search text, also one that begins with a dash; the first word is then the replacement\n"
    "  --replace=TEXT with -vr: the replacement text, also one that begins with a dash\n"
    "  --patterns=FILE search for every line of FILE, one pattern a line (under -F, fixed strings)\n"
    "  --registry=SOURCE search this source instead of those of HIVEHOUND_REGISTRY (repeatable; not on Windows)\n"
    "  --key=PATH     search only below this key, e.g. HKLM\\SOFTWARE\\Microsoft\n"
    "  --keys         match the key names too\n"
    "  --types=LIST   types to search: sz,expand_sz,multi_sz,dword,qword,binary,other,all (default sz,expand_sz)\n"
    "  --since=TIME   only hits in keys last written at TIME or later: YYYY-MM-DD[THH:MM[:SS]], UTC\n"
    "  --until=TIME   only hits in keys last written at TIME or earlier (a date: to the end of that day)\n"
    "  --count        print only the count of hits of each root\n"
    "  --list-keys    print only the full path of each key that holds a hit, once\n"
    "  --only-matching  print the matched text in place of the data\n"
    "  --max-count=N  stop after N hits in all, of each machine (with -vr: at most N changes proposed)\n"
    "  --word         the match must be a whole word (word bytes: letters, digits, _, bytes from 0x80)\n"
    "  --whole        the match must be the whole text: a whole string, a string of a list, a name\n"
    "  --json         print one JSON object per line\n"
    "  --color[=WHEN] colour the output: never (default), always or auto\n"
    "  --global       with -vr: replace every match in each value (in each string of a list), not the first\n"
    "  --dry-run      with -vr: show every change, ask nothing and write nothing\n"
    "  --no-logs      read dirty hives as their files are, without replaying their transaction logs\n"
    "  --undo=FILE    with -vr: save each changed value's old state in the new .reg file FILE\n"
    "  --import=FILE  write every value of the .reg file FILE into the registry\n"
    "  --help         print this text\n"
    "  --version      print the version\n";

// After the options: where the registry comes from, and the exit statuses.
const char SOURCES_AND_STATUS_HELP[] =
    "Registry: on Windows the live registry is searched. Elsewhere the sources are named by --registry=SOURCE,\n"
    "repeated, or else by HIVEHOUND_REGISTRY=SOURCE;SOURCE;... A source is a .reg file, a hive file, a Windows\n"
    "folder, KEY=PATH (the hive at PATH mounted at KEY, e.g. HKLM\\SYSTEM=/mnt/c/Windows/System32/config/SYSTEM)\n"
    "or HKCU=WHO (the profile, a user name or SID, that HKEY_CURRENT_USER shows). Several machines, each a Windows\n"
    "folder named by --registry or a subfolder of a folder it names, are searched one after the other, each\n"
    "a registry of its own; a file or KEY=PATH then goes with none of them (a usage error).\n"
    "Exit status: 0 the run completed, whatever it found; 1 something failed (a source that cannot be read, a\n"
    "change that cannot be written, output that cannot be written); 2 a usage error or a bad pattern.\n";

// One word that --types accepts and the VALUE_TYPE_* bits it adds to the mask; a word may stand
// for several types, as "all" does.
struct TypeName {
    const char *name;
    uint32_t bits;
};

// Every entry needs at least one bit set, because parse_types reads zero bits as "no such name".
// The bits of "all" are listed by hand, so a new type has to be added there as well as under its
// own name.
const TypeName TYPE_NAMES[] = {
    {"sz", VALUE_TYPE_SZ},         {"expand_sz", VALUE_TYPE_EXPAND_SZ}, {"multi_sz", VALUE_TYPE_MULTI_SZ},
    {"dword", VALUE_TYPE_DWORD},   {"qword", VALUE_TYPE_QWORD},         {"binary", VALUE_TYPE_BINARY},
    {"other", VALUE_TYPE_OTHER},
    {"all", VALUE_TYPE_SZ | VALUE_TYPE_EXPAND_SZ | VALUE_TYPE_MULTI_SZ | VALUE_TYPE_DWORD | VALUE_TYPE_QWORD |
                VALUE_TYPE_BINARY | VALUE_TYPE_OTHER},
};

int quiet_reports = 0;  // set while long_option_known tries an argument

// Prints the reason at once and hands back the result, so a caller can report and return in one
// statement. As the text is used before this returns, callers may pass the c_str() of a temporary
// string.
LongOptionResult bad_option(const char *argument, const char *reason) {
    if (!quiet_reports) fprintf(stderr, "hivehound: %s: %s\n", argument, reason);
    return LONG_OPTION_BAD;
}

// Parses "sz,dword,...". Returns 0 and sets *types, or the position of the first unknown name plus 1.
size_t parse_types(const char *list, uint32_t *types) {
    *types = 0;
    // Walks the list item by item: for "sz,dword" the first pass takes the 2 bytes at offset 0,
    // the second the 5 bytes at offset 3, where no further comma ends the loop. Since *types is
    // filled along the way, a list that fails midway leaves the bits of the names before the bad
    // one.
    const char *at = list;
    for (;;) {
        const char *end = strchr(at, ',');
        size_t length = end ? static_cast<size_t>(end - at) : strlen(at);
        uint32_t bits = 0;
        // The lengths must agree first; strncmp alone would let "multi" pass for "multi_sz". An
        // empty item, as in "sz,,dword" or after a trailing comma, has length 0 and so matches no
        // name.
        for (const TypeName &type : TYPE_NAMES)
            if (strlen(type.name) == length && strncmp(type.name, at, length) == 0) bits = type.bits;
        // The added 1 keeps a bad name at the very start apart from success: "foo" returns 1,
        // "sz,foo" returns 4.
        if (bits == 0) return static_cast<size_t>(at - list) + 1;
        *types |= bits;
        if (!end) return 0;
        at = end + 1;
    }
}

// Parses a number of decimal digits alone, from 1 to UINT64_MAX. Returns 0 for anything else.
int parse_positive(const char *text, uint64_t *number) {
    uint64_t parsed = 0;
    if (!*text) return 0;
    for (const char *at = text; *at; at++) {
        // Signs, spaces and a trailing unit are all refused here, where strtoull would accept some
        // of them. Leading zeros pass: "007" is 7.
        if (*at < '0' || *at > '9') return 0;
        const uint64_t digit = static_cast<uint64_t>(*at - '0');
        // Tests before multiplying, as unsigned arithmetic would wrap round unnoticed. UINT64_MAX
        // ends in 5: with 1844674407370955161 parsed so far, a next digit 5 just fits, while for 6
        // the limit drops to 1844674407370955160 and the number is refused.
        if (parsed > (UINT64_MAX - digit) / 10) return 0;
        parsed = parsed * 10 + digit;
    }
    *number = parsed;
    // Zero is stored but reported as a failure, so that a max_count of 0 can go on meaning "not
    // given".
    return parsed != 0;
}

// Puts a backslash before each byte of `text` that occurs in `specials` and returns a new malloc
// block that the caller frees. The result is never null, since running out of memory ends the
// process here.
char *escaped_copy(const char *text, const char *specials) {
    size_t length = strlen(text);
    // Room for the worst case, every byte escaped, plus the terminator: "a.b" gets 7 bytes and
    // uses 5 of them as "a\.b".
    char *copy = static_cast<char *>(malloc(2 * length + 1));
    if (!copy) {
        fprintf(stderr, "hivehound: out of memory\n");
        exit(STATUS_FAILED);
    }
    char *out = copy;
    for (const char *at = text; *at; at++) {
        // strchr also finds the terminating zero of `specials`, but the loop stops before *at can
        // be zero, so only real characters are compared.
        if (strchr(specials, *at)) *out++ = '\\';
        *out++ = *at;
    }
    *out = 0;
    return copy;
}

}  // namespace

// Each byte is read only if the one before it was a dash, so a short or empty argument is not read
// past its end. "--" alone gives 0.
int is_long_option(const char *argument) { return argument[0] == '-' && argument[1] == '-' && argument[2] != 0; }

// Splits the argument into name and value, then tries the name against the flags, the valued
// options and the special cases in turn. The argument must have passed is_long_option, since its
// first two bytes are skipped unread. Values are kept as pointers into `argument`, which must
// therefore outlive `options`. After LONG_OPTION_BAD a field such as value_types may already have
// changed, so `options` is not fit for a run.
LongOptionResult long_option_apply(const char *argument, LongOptions *options) {
    const char *word = argument + 2;
    // Only the first "=" divides, so --registry=HKLM\SYSTEM=/mnt/hive has the name "registry" and
    // the value "HKLM\SYSTEM=/mnt/hive".
    const char *equals = strchr(word, '=');
    std::string name = equals ? std::string(word, static_cast<size_t>(equals - word)) : std::string(word);
    // Null means no "=" at all, an empty string means nothing after it; the checks below depend on
    // the difference between --replace and --replace=.
    const char *value = equals ? equals + 1 : nullptr;

    struct Flag {
        const char *name;
        int *field;
    };
    // Built anew on each call because the entries point into the caller's own `options`.
    const Flag flags[] = {{"keys", &options->keys},       {"json", &options->json}, {"dry-run", &options->dry_run},
                          {"no-logs", &options->no_logs}, {"help", &options->help}, {"version", &options->version},
                          {"count", &options->count},     {"list-keys", &options->list_keys},
                          {"only-matching", &options->only_matching},
                          {"word", &options->word},       {"whole", &options->whole},
                          {"global", &options->global}};
    for (const Flag &flag : flags) {
        if (name != flag.name) continue;
        // Any "=" is refused, even with nothing after it: --keys= is as wrong as --keys=1.
        if (value) return bad_option(argument, "takes no value");
        *flag.field = 1;
        return LONG_OPTION_TAKEN;
    }

    struct Setting {
        const char *name;
        const char **field;
        const char *form;
    };
    // Options whose value must not be empty. A repeated one overwrites the pointer, which is how
    // the last one comes to count; `form` serves only the error message.
    const Setting settings[] = {{"key", &options->key_path, "--key=PATH"},
                                {"undo", &options->undo_path, "--undo=FILE"},
                                {"import", &options->import_path, "--import=FILE"},
                                {"patterns", &options->patterns_path, "--patterns=FILE"}};
    for (const Setting &setting : settings) {
        if (name != setting.name) continue;
        if (!value || !*value)
            return bad_option(argument, (std::string("needs a value: ") + setting.form).c_str());
        *setting.field = value;
        return LONG_OPTION_TAKEN;
    }

    // Texts: an empty one is a text too (the empty pattern matches everything, an empty replacement deletes).
    struct Text {
        const char *name;
        const char **field;
        const char *form;
    };
    const Text texts[] = {{"regexp", &options->search_text, "--regexp=TEXT"},
                          {"replace", &options->replacement, "--replace=TEXT"}};
    for (const Text &text : texts) {
        if (name != text.name) continue;
        if (!value) return bad_option(argument, (std::string("needs a value: ") + text.form).c_str());
        // Tests for null, not for emptiness, so a second --regexp is refused even after an empty
        // --regexp=. This needs the fields to be null before the first option is applied.
        if (*text.field) return bad_option(argument, "is given once only");
        *text.field = value;
        return LONG_OPTION_TAKEN;
    }
    if (name == "registry") {
        if (!value || !*value) return bad_option(argument, "needs a value: --registry=SOURCE");
        // Appends where the other options overwrite; order and duplicates stay as given.
        options->registry_sources.push_back(value);
        return LONG_OPTION_TAKEN;
    }

    if (name == "types") {
        if (!value || !*value)
            return bad_option(argument, "needs a list: --types=sz,multi_sz,...");
        // Only success or failure matters here; the position that parse_types returns is not
        // shown, as the message lists the valid names instead.
        if (parse_types(value, &options->value_types) != 0)
            return bad_option(argument,
                              "unknown type; the types are sz, expand_sz, multi_sz, dword, qword, binary, other and all");
        return LONG_OPTION_TAKEN;
    }
    if (name == "since" || name == "until") {
        if (!value || !*value)
            return bad_option(argument, ("needs a time: --" + name + "=YYYY-MM-DD[THH:MM[:SS]]").c_str());
        const bool since = name == "since";
        // The same text gives different ticks for the two options: --since takes the first tick of
        // the time named and --until the last, so --since=2024-05-01 with --until=2024-05-01
        // covers that whole day. The whole argument is then kept, both as the mark that the option
        // was given and for quoting in apply_time_range.
        if (!key_time_parse(value, since ? KEY_TIME_FIRST_TICK : KEY_TIME_LAST_TICK,
                            since ? &options->since_time : &options->until_time))
            return bad_option(argument, "not a time; the forms are YYYY-MM-DD, YYYY-MM-DDTHH:MM and "
                                        "YYYY-MM-DDTHH:MM:SS, in UTC (a Z may follow), from the year 1601 to 9999");
        (since ? options->since : options->until) = argument;
        return LONG_OPTION_TAKEN;
    }
    if (name == "max-count") {
        if (!value || !parse_positive(value, &options->max_count))
            return bad_option(argument, "needs a whole number of hits from 1 up: --max-count=N");
        return LONG_OPTION_TAKEN;
    }
    if (name == "color" || name == "colour") {
        // A bare --color means auto; the null test must come first, since strcmp cannot take a
        // null value. --color= has an empty value, matches none of the choices and is refused.
        if (!value || strcmp(value, "auto") == 0)
            options->color = COLOR_AUTO;
        else if (strcmp(value, "always") == 0)
            options->color = COLOR_ALWAYS;
        else if (strcmp(value, "never") == 0)
            options->color = COLOR_NEVER;
        else
            return bad_option(argument, "the choices are auto, always and never");
        return LONG_OPTION_TAKEN;
    }
    return LONG_OPTION_UNKNOWN;
}

// Runs the real parser on a throwaway LongOptions, so the set of known names cannot drift from
// what long_option_apply takes. A bad value still counts as known. quiet_reports must be reset
// afterwards, or later errors would go unprinted.
int long_option_known(const char *argument) {
    if (!is_long_option(argument)) return 0;
    LongOptions scratch = {};
    quiet_reports = 1;
    const LongOptionResult result = long_option_apply(argument, &scratch);
    quiet_reports = 0;
    return result != LONG_OPTION_UNKNOWN;
}

void print_long_options_help() {
    fputs(LONG_OPTIONS_HELP, stdout);
    fputs(SOURCES_AND_STATUS_HELP, stdout);
}

void print_version() { printf("hivehound %s\n", HIVEHOUND_VERSION); }

// The backslash is in the set itself, so one in the text stays literal too: "a.b*" becomes
// "a\.b\*".
char *fixed_string_pattern(const char *text) { return escaped_copy(text, "^$.[()|?+*\\"); }

// A replacement has its own, smaller set of special characters: "R&D" becomes "R\&D", while a dot
// stays as it is.
char *fixed_string_replacement(const char *text) { return escaped_copy(text, "&\\"); }

namespace {

// --since and --until: an empty range, or a registry whose keys have no times (a .reg file among its
// sources), is a usage error; a search that could never find anything would look like one that found nothing.
int apply_time_range(const LongOptions *long_options, SearchSettings *settings) {
    // Leaves before the registry is asked anything, so a run without time options does not load it
    // here.
    if (!long_options->since && !long_options->until) return 0;
    // A missing bound becomes the widest one.
    const uint64_t since = long_options->since ? long_options->since_time : 0;
    const uint64_t until = long_options->until ? long_options->until_time : UINT64_MAX;
    // Can be true only when both options were given, because a missing one is 0 or UINT64_MAX;
    // both strings printed below are therefore non-null. Equal bounds pass and leave a range of
    // one tick.
    if (since > until) {
        fprintf(stderr, "hivehound: %s is after %s: no time lies in that range\n", long_options->since,
                long_options->until);
        return STATUS_USAGE_ERROR;
    }
    const char *timeless = nullptr;
    if (!registry_holds_times(&timeless)) {
        fprintf(stderr, "hivehound: %s: .reg files hold no key times (%s is one); search hive files, or leave out "
                        "--since and --until\n", long_options->since ? "--since" : "--until", timeless);
        return STATUS_USAGE_ERROR;
    }
    settings->time_range = 1;
    settings->since_time = since;
    settings->until_time = until;
    return 0;
}

// --count, --list-keys and --only-matching: one at a time, and not in replace mode, where every hit is a
// change whose outcome must show.
int check_output_mode(const LongOptions *long_options, const SearchSettings *settings) {
    // Filled in the fixed order of the tests below, not that of the command line: --list-keys
    // --count is reported as "--count and --list-keys". With all three given, only the first two
    // are named.
    const char *modes[3] = {};
    int given = 0;
    if (long_options->count) modes[given++] = "--count";
    if (long_options->list_keys) modes[given++] = "--list-keys";
    if (long_options->only_matching) modes[given++] = "--only-matching";
    if (given == 0) return 0;
    if (settings->replace_data) {
        fprintf(stderr, "hivehound: %s shapes the output of a search; -vr prints each change, so it does not go "
                        "with -vr\n", modes[0]);
        return STATUS_USAGE_ERROR;
    }
    if (given > 1) {
        fprintf(stderr, "hivehound: %s and %s are two output modes; give one\n", modes[0], modes[1]);
        return STATUS_USAGE_ERROR;
    }
    return 0;
}

}  // namespace

// Makes every check before it copies the options, so a refused command line leaves `settings` as
// it was. The switches must have been parsed already, since replace_data tells whether -vr was
// given.
int long_options_prepare(const LongOptions *long_options, SearchSettings *settings) {
    if (long_options->dry_run && !settings->replace_data) {
        fprintf(stderr, "hivehound: --dry-run shows the changes of -vr; give it with -vr\n");
        return STATUS_USAGE_ERROR;
    }
    if (long_options->undo_path && !settings->replace_data) {
        fprintf(stderr, "hivehound: --undo records the changes of -vr; give it with -vr\n");
        return STATUS_USAGE_ERROR;
    }
    // Asks whether the option was given, not whether it holds text: an empty --replace= without
    // -vr is refused too.
    if (long_options->replacement && !settings->replace_data) {
        fprintf(stderr, "hivehound: --replace gives the replacement text of -vr; give it with -vr\n");
        return STATUS_USAGE_ERROR;
    }
    if (long_options->global && !settings->replace_data) {
        fprintf(stderr, "hivehound: --global replaces every match of -vr; give it with -vr\n");
        return STATUS_USAGE_ERROR;
    }
    if (long_options->undo_path && long_options->dry_run) {
        fprintf(stderr, "hivehound: --undo has nothing to record under --dry-run, which writes nothing\n");
        return STATUS_USAGE_ERROR;
    }
    // Has to stay ahead of apply_time_range, whose question about key times loads the registry:
    // whether logs are replayed must be settled by then.
    if (long_options->no_logs) {
#ifdef _WIN32
        fprintf(stderr, "hivehound: --no-logs: the live registry is searched, whose hives Windows has loaded with "
                        "their logs; it is for hive files\n");
        return STATUS_USAGE_ERROR;
#else
        registry_use_transaction_logs(0);
#endif
    }
    // The output mode is checked first because it needs only the options, whereas the time range
    // may load the registry.
    if (int status = check_output_mode(long_options, settings)) return status;
    if (int status = apply_time_range(long_options, settings)) return status;
    settings->count_only = long_options->count;
    settings->list_keys = long_options->list_keys;
    settings->only_matching = long_options->only_matching;
    settings->max_hits = long_options->max_count;
    // As grep's -x over -w: a whole text is a whole word too.
    settings->match_bounds = long_options->whole ? REGEXP_WHOLE : long_options->word ? REGEXP_WORD : REGEXP_ANYWHERE;
    // Passed on as 0 when --types was not given; the default types are not filled in here.
    settings->value_types = long_options->value_types;
    settings->match_keys = long_options->keys;
    settings->json = long_options->json;
    settings->dry_run = long_options->dry_run;
    settings->global = long_options->global;
    // With COLOR_NEVER the console is not asked at all, which matters on Windows, where
    // console_color_wanted also switches the console's mode. COLOR_ALWAYS still makes the call for
    // that reason, though its answer is then fixed.
    settings->color = long_options->color == COLOR_NEVER ? 0 : console_color_wanted(long_options->color == COLOR_ALWAYS);
    return 0;
}

// Without --undo it returns 0 and leaves *undo untouched, so the caller must have set it
// beforehand. A file that cannot be created counts as a failed run, not as a usage error.
int long_options_open_undo(const LongOptions *long_options, UndoFile **undo) {
    if (!long_options->undo_path) return 0;
    std::string error;
    *undo = undo_file_create(long_options->undo_path, &error);
    if (!*undo) {
        fprintf(stderr, "hivehound: --undo=%s: %s\n", long_options->undo_path, error.c_str());
        return STATUS_FAILED;
    }
    return 0;
}

// The lengths 9 and 11 take in the "=", so --import or --registry without one does not qualify;
// they must change along with the strings.
int long_option_serves_import(const char *argument) {
    return strncmp(argument, "--import=", 9) == 0 || strcmp(argument, "--dry-run") == 0 ||
           strncmp(argument, "--registry=", 11) == 0;
}

// *machines starts as a single registry, so it holds usable values on every return, the failures
// included.
int long_options_name_sources(const LongOptions *long_options, RunMachines *machines) {
    *machines = RunMachines{1, 0};
    if (long_options->registry_sources.empty()) return 0;
#ifdef _WIN32
    fprintf(stderr, "hivehound: --registry names registry files to search; on Windows the live registry is "
                    "searched\n");
    return STATUS_USAGE_ERROR;
#else
    // The sources must be named before they can be sorted into machines, and the first machine can
    // be loaded only once that plan stands.
    registry_name_sources(long_options->registry_sources.data(), long_options->registry_sources.size());
    size_t count = 1;
    const int apart = registry_plan_machines(&count);
    // A negative plan is a refusal; *machines keeps its single-registry values and nothing more is
    // printed here.
    if (apart < 0) return STATUS_USAGE_ERROR;
    *machines = RunMachines{count, apart};
    if (apart) registry_load_machine(0);
    return 0;
#endif
}

// Does nothing for a single registry, so it relies on long_options_name_sources having filled
// `machines` first.
int long_options_check_machines(const LongOptions *long_options, const RunMachines *machines) {
    if (!machines->apart) return 0;
    if (long_options->import_path) {
        fprintf(stderr, "hivehound: --import writes into one registry, and --registry names several machines; "
                        "name the one to write into\n");
        return STATUS_USAGE_ERROR;
    }
    if (long_options->undo_path) {
        // One file of the old values of several machines could only be put back into all of them at once.
        fprintf(stderr, "hivehound: --undo keeps the old values of one registry, and --registry names several "
                        "machines; change one machine at a time\n");
        return STATUS_USAGE_ERROR;
    }
    return 0;
}

void long_options_load_machine(size_t index) {
#ifdef _WIN32
    (void)index;
#else
    registry_load_machine(index);
#endif
}

// A foreign option is reported ahead of stray words, so a command line with both faults names the
// option.
int long_options_check_import(int remaining, const char *other_option) {
    if (other_option) {
        // A search option would be dropped without a word, and an undo file would silently not be written.
        fprintf(stderr, "hivehound: --import writes a file's values and takes no other option but --dry-run: %s\n",
                other_option);
        return STATUS_USAGE_ERROR;
    }
    if (remaining > 0) {
        fprintf(stderr, "hivehound: --import writes a file's values and takes no search text\n");
        return STATUS_USAGE_ERROR;
    }
    return 0;
}
