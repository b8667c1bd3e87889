// The command-line front end: `main` reads the switches, checks the arguments, compiles the pattern, prints
// the banner, and hands the selected root keys, in a fixed order, to the search run (search/search_run.h),
// which walks each and prints its count.
//
// The checks run in a fixed order and the first that fails ends the run with status 2: unknown switch,
// missing search text, missing replacement text, rejected pattern. Under --patterns the file's lines are
// the search texts (search/pattern_set.h): no word is one, and -vr and --regexp are refused with it. A long
// option (cli/long_options.h) is honoured wherever it stands, so that one added at the end of a command line
// (--dry-run) is never dropped.
// Switches are the leading other arguments that begin with a dash; the first word after them is the search
// text, unless --regexp gives it, and the next word the replacement under -vr, unless --replace gives it.
// Exact switch words (lm, u, cr, cu, i, q) take nothing after them; n and v are recognised by their first one
// or two characters.
//
// Arguments that are ignored by these rules (letters after the n or v/vr of a switch word, switches after
// the search text, and words after the texts) are each named in a note on standard error; standard output
// is the same with or without them. Under --json, wherever it stands, the reports that go to standard output
// otherwise (usage errors, pattern errors) go to standard error, so that standard output holds JSON alone.
// A search text written as another tool would read it (\d, a{2}, C:\Users) gets notes on standard error too
// (cli/pattern_notes.h); -F texts get none, since every character stands for itself there.
//
// Roots are searched in the order HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER;
// HKEY_CLASSES_ROOT is skipped under -lm and HKEY_CURRENT_USER under -u where the registry says that the
// one holds the other (registry_root_holds), so that nothing is searched twice and nothing is left out.
//
// Exit status: 0 after a completed run whatever it found (and after a help request), 2 after a usage error
// or a pattern that does not compile, 1 when the run completed but something failed: a registry source
// that could not be loaded, a change that could not be written, an entry that could not be read, or
// standard output that could not be written (which also ends the run at once).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/long_options.h"
#include "cli/pattern_notes.h"
#include "cli/source_notes.h"
#include "format/root_names.h"
#include "search/case_folding.h"
#include "search/pattern_set.h"
#include "search/run_output.h"
#include "search/search.h"
#include "search/search_run.h"
#include "search/undo_file.h"

namespace {

constexpr size_t PATTERN_BUFFER_BYTES = 256;

const char USAGE_TEXT[] =
    "Syntax: Hivehound [-lm -u -cr -cu -n -v[r] -i -q] <search> [<replace>]\n"
    "  -lm search HKEY_LOCAL_MACHINE\n"
    "  -u  search HKEY_USERS\n"
    "  -cr search HKEY_CLASSES_ROOT (included in HKEY_LOCAL_MACHINE)\n"
    "  -cu search HKEY_CURRENT_USER (included in HKEY_USERS)\n"
    "  -n  search the key names\n"
    "  -v  search the key values (default)\n"
    "  -vr replace strings in the key values\n"
    "  -i  search is not case sensitive\n"
    "  -q  do not prompt when replacing\n";

void print_usage(FILE *stream) { fputs(USAGE_TEXT, stream); }

// Which roots to search; index order is the order of the search.
enum RootIndex { ROOT_LOCAL_MACHINE, ROOT_USERS, ROOT_CLASSES_ROOT, ROOT_CURRENT_USER, ROOT_COUNT };

struct RootEntry {
    HKEY key;     // its name is in the table of root names (format/root_names.h)
    int held_by;  // the root that may hold this one (registry_root_holds), or -1
};

const RootEntry ROOT_TABLE[ROOT_COUNT] = {
    {HKEY_LOCAL_MACHINE, -1},
    {HKEY_USERS, -1},
    {HKEY_CLASSES_ROOT, ROOT_LOCAL_MACHINE},
    {HKEY_CURRENT_USER, ROOT_USERS},
};

// Notes on standard error that the letters `ignored` at the end of switch `argument` were dropped.
void note_ignored_letters(const char *argument, const char *taken_as, const char *ignored) {
    if (*ignored) fprintf(stderr, "hivehound: \"%s\" is read as %s; \"%s\" is ignored\n", argument, taken_as, ignored);
}

// Notes on standard error that `argument`, a word left over once the texts are taken, is ignored; `reason`
// says why.
void note_ignored_argument(const char *argument, const char *reason) {
    if (argument[0] == '-')
        fprintf(stderr, "hivehound: \"%s\" is ignored: switches go before the search text\n", argument);
    else
        fprintf(stderr, "hivehound: \"%s\" is ignored: %s\n", argument, reason);
}

// Why the words left over are ignored: `last_taken` names the last text that a word gave ("search text",
// "replacement text"), or is null when the options gave every text.
std::string leftover_reason(const char *last_taken, int replace_data, int patterns_option) {
    if (last_taken) return std::string("nothing is read after the ") + last_taken;
    if (replace_data) return "--regexp and --replace give the texts";
    return patterns_option ? "--patterns gives the search texts" : "--regexp gives the search text";
}

// Applies one switch (an argument that begins with a dash) to the settings. Returns 0 for an unknown word.
int apply_switch(const char *argument, SearchSettings *settings, int roots[ROOT_COUNT]) {
    const char *word = argument + 1;
    if (strcmp(word, "lm") == 0) {
        roots[ROOT_LOCAL_MACHINE] = 1;
    } else if (strcmp(word, "u") == 0) {
        roots[ROOT_USERS] = 1;
    } else if (strcmp(word, "cr") == 0) {
        roots[ROOT_CLASSES_ROOT] = 1;
    } else if (strcmp(word, "cu") == 0) {
        roots[ROOT_CURRENT_USER] = 1;
    } else if (word[0] == 'n') {
        settings->search_names = 1;
        note_ignored_letters(argument, "-n", word + 1);
    } else if (word[0] == 'v') {
        settings->search_data = 1;
        const int replace = word[1] == 'r';
        if (replace) settings->replace_data = 1;
        note_ignored_letters(argument, replace ? "-vr" : "-v", word + (replace ? 2 : 1));
    } else if (strcmp(word, "i") == 0) {
        settings->ignore_case = 1;
    } else if (strcmp(word, "q") == 0) {
        settings->confirm = 0;
    } else if (strcmp(word, "F") == 0) {
        settings->fixed_string = 1;
    } else {
        return 0;
    }
    return 1;
}

// Compiles the search text, lowercased first when case is ignored; the argument itself is not changed.
// The engine lowercases it with the system's folding, and then folds every text it searches likewise;
// where there is no such folding the text is lowercased here, into the pattern buffer or, when it does not
// fit, a heap block of its own size.
regexp *compile_search_text(const char *search_text, int ignore_case) {
    const RegexpFolding *folding = ignore_case ? case_folding_of_system() : nullptr;
    if (folding) return regcompilefolded(search_text, folding);
    char buffer[PATTERN_BUFFER_BYTES];
    size_t size = strlen(search_text) + 1;
    char *text = buffer;
    if (size > PATTERN_BUFFER_BYTES) {
        text = static_cast<char *>(malloc(size));
        if (text == nullptr) {
            regreport("out of space");
            return nullptr;
        }
    }
    memcpy(text, search_text, size);
    if (ignore_case) CharLowerA(text);
    regexp *pattern = regcompile(text);
    if (text != buffer) free(text);
    return pattern;
}

const char *mode_phrase(const SearchSettings *settings) {
    if (!settings->search_data) return "in the key name only";
    if (!settings->search_names) return "in the key value only";
    return "in the key name and value";
}

// Under --patterns the banner names the file: its lines may be thousands.
void print_banner(const char *search_text, const char *patterns_path, const SearchSettings *settings) {
    if (patterns_path)
        printf("Searching for the patterns in \"%s\" %s\n", patterns_path, mode_phrase(settings));
    else if (settings->replace_data)
        printf("Searching for \"%s\" %s and replacing with \"%s\" in the key value\n", search_text,
               mode_phrase(settings), settings->replacement);
    else
        printf("Searching for \"%s\" %s\n", search_text, mode_phrase(settings));
    printf("\n");
}

int is_held_by_selected_root(const int roots[ROOT_COUNT], const RootEntry &root) {
    return root.held_by >= 0 && roots[root.held_by] && registry_root_holds(ROOT_TABLE[root.held_by].key, root.key);
}

// The selected roots, in the order of the search, without a root that another selected one holds. Returns
// their number.
int selected_roots(const int roots[ROOT_COUNT], SearchRoot selected[ROOT_COUNT]) {
    int count = 0;
    for (int index = 0; index < ROOT_COUNT; index++) {
        const RootEntry &root = ROOT_TABLE[index];
        if (!roots[index] || is_held_by_selected_root(roots, root)) continue;
        selected[count++] = SearchRoot{root.key, root_name_of(root.key)->long_name, ""};
    }
    return count;
}

int is_help_request(int argc, char **argv) {
    return argc == 2 && (strcmp(argv[1], "-?") == 0 || strcmp(argv[1], "/?") == 0);
}

// True when --json is among the arguments, wherever it stands: the reports made before it is reached (an
// unknown flag) must keep standard output free of text too.
int json_requested(int argc, char **argv) {
    for (int index = 1; index < argc; index++)
        if (strcmp(argv[index], "--json") == 0) return 1;
    return 0;
}

int holds_long_option(int argc, char **argv) {
    for (int index = 1; index < argc; index++)
        if (long_option_known(argv[index])) return 1;
    return 0;
}

// "Unknown flag: ..." where the usage errors go; on a command line that uses long options, a note on standard
// error says where the options are listed (a command line of switches alone prints what it always printed).
void report_unknown_flag(const char *argument, FILE *report, int argc, char **argv) {
    fprintf(report, "Unknown flag: %s\n", argument);
    if (holds_long_option(argc, argv))
        fprintf(stderr, "hivehound: \"hivehound --help\" lists the switches and the long options\n");
}

// The arguments once read: the long options and switches applied, the other words in order.
struct CommandLine {
    LongOptions long_options;
    std::vector<const char *> words;  // neither a long option nor a leading switch
    const char *not_for_import;       // the first switch or option that --import does not take, or null
};

// Reads every argument: long options wherever they stand, switches until the first other word. Returns 0,
// or the exit status after reporting an unknown flag or a bad option value.
int read_arguments(int argc, char **argv, FILE *report, SearchSettings *settings, int roots[ROOT_COUNT],
                   CommandLine *line) {
    int past_switches = 0;
    for (int index = 1; index < argc; index++) {
        const char *argument = argv[index];
        const int long_option = is_long_option(argument);
        if (long_option || (!past_switches && argument[0] == '-')) {
            if (!line->not_for_import && !long_option_serves_import(argument)) line->not_for_import = argument;
        }
        if (long_option) {
            LongOptionResult result = long_option_apply(argument, &line->long_options);
            if (result == LONG_OPTION_TAKEN) continue;
            if (result == LONG_OPTION_BAD) return STATUS_USAGE_ERROR;
            report_unknown_flag(argument, report, argc, argv);
            // Once a text was given, the word may have been meant as the next text, as it was read before.
            if (past_switches)
                fprintf(stderr, "hivehound: a text that begins with \"--\" is given by --regexp=TEXT or "
                                "--replace=TEXT\n");
            return STATUS_USAGE_ERROR;
        }
        if (!past_switches && argument[0] == '-') {
            if (apply_switch(argument, settings, roots)) continue;
            report_unknown_flag(argument, report, argc, argv);
            return STATUS_USAGE_ERROR;
        }
        past_switches = 1;
        line->words.push_back(argument);
    }
    return 0;
}

// Takes the search text and, under -vr, the replacement: from their options, else from the words in order;
// notes the words left over. Returns 0, or the exit status after reporting a missing text.
int take_texts(const CommandLine &line, FILE *report, SearchSettings *settings, const char **search_text) {
    size_t taken = 0;
    const char *last_taken = nullptr;
    *search_text = line.long_options.search_text;
    const int from_file = line.long_options.patterns_path != nullptr;
    if (!*search_text && !from_file && taken < line.words.size()) {
        *search_text = line.words[taken++];
        last_taken = "search text";
    }
    if (!*search_text && !from_file) {
        fprintf(report, "A search string must be supplied\n");
        print_usage(report);
        return STATUS_USAGE_ERROR;
    }
    settings->replacement = settings->replace_data ? line.long_options.replacement : nullptr;
    if (settings->replace_data && !settings->replacement && taken < line.words.size()) {
        settings->replacement = line.words[taken++];
        last_taken = "replacement text";
    }
    if (settings->replace_data && !settings->replacement) {
        fprintf(report, "If -vr is specified a replacement string must be supplied\n");
        print_usage(report);
        return STATUS_USAGE_ERROR;
    }
    const std::string leftover = leftover_reason(last_taken, settings->replace_data, from_file);
    for (size_t index = taken; index < line.words.size(); index++)
        note_ignored_argument(line.words[index], leftover.c_str());
    return 0;
}

// --patterns gives many search texts: none may come from --regexp too, and replace mode, which puts one
// replacement over one pattern's match, does not take them. Returns 0, or the exit status after the reason.
int check_patterns_option(const LongOptions &long_options, const SearchSettings &settings) {
    if (!long_options.patterns_path) return 0;
    if (long_options.search_text) {
        fprintf(stderr, "hivehound: --patterns and --regexp both give the search text; give one\n");
        return STATUS_USAGE_ERROR;
    }
    if (settings.replace_data) {
        fprintf(stderr, "hivehound: --patterns searches for several patterns; -vr replaces the match of one, so "
                        "it does not go with -vr\n");
        return STATUS_USAGE_ERROR;
    }
    return 0;
}

// Several machines, one after the other, each loaded only once the one before is committed and its output
// settled: under text output a line that names it, then its roots (or its key of --key) and their counts as
// one run would print them; under --json its lines and its counts line, each naming it. A machine whose key
// of --key is missing is reported and the run goes on with the next.
void search_each_machine(const int roots[ROOT_COUNT], const char *key_path, size_t count, SearchState *state) {
    for (size_t index = 0; index < count && !state->stopped; index++) {
        if (index > 0) long_options_load_machine(index);
        search_state_next_machine(state, registry_source_name());
        if (!state->settings->json) run_output_printf(state, "Registry: %s\n", state->source);
        SearchRoot walks[ROOT_COUNT];
        int walk_count = 0;
        KeyScope scope = {};
        if (!key_path) {
            walk_count = selected_roots(roots, walks);
        } else if (key_scope_open(key_path, &scope, state->source) == 0) {
            walks[0] = key_scope_root(&scope);
            walk_count = 1;
        } else {
            state->failed = 1;
        }
        if (walk_count > 0) {
            source_notes_before_walk(walks, walk_count, !key_path,
                                     state->settings->replace_data && !state->settings->dry_run);
            search_roots(walks, walk_count, state);
        }
        key_scope_close(&scope);
        run_output_settle(state);
        SearchCheckOutput(state, 1);
    }
}

}  // namespace

int main(int argc, char **argv) {
    console_setup_output();

    SearchSettings settings = {};
    if (is_help_request(argc, argv)) {
        print_usage(stdout);
        SearchState output = search_state_start(&settings);
        return SearchCheckOutput(&output, 1) ? STATUS_DONE : STATUS_FAILED;
    }

    FILE *report = json_requested(argc, argv) ? stderr : stdout;
    regreportto(report);
    settings.confirm = 1;
    int roots[ROOT_COUNT] = {0, 0, 0, 0};
    CommandLine line = {};
    if (int status = read_arguments(argc, argv, report, &settings, roots, &line)) return status;
    const LongOptions &long_options = line.long_options;

    if (long_options.help) {
        print_usage(stdout);
        print_long_options_help();
        return STATUS_DONE;
    }
    if (long_options.version) {
        print_version();
        return STATUS_DONE;
    }
    RunMachines machines = {};
    if (int status = long_options_name_sources(&long_options, &machines)) return status;
    if (int status = long_options_check_machines(&long_options, &machines)) return status;
    if (long_options.import_path) {
        if (!long_options.dry_run) console_keep_changes_on_closed_pipe();
        int status = long_options_check_import(static_cast<int>(line.words.size()), line.not_for_import);
        return status != 0 ? status : import_run(long_options.import_path, long_options.dry_run);
    }

    if (long_options.key_path && (roots[ROOT_LOCAL_MACHINE] || roots[ROOT_USERS] || roots[ROOT_CLASSES_ROOT] ||
                                  roots[ROOT_CURRENT_USER]))
        fprintf(stderr, "hivehound: --key names the key to search; the root switches are ignored\n");
    if (!roots[ROOT_LOCAL_MACHINE] && !roots[ROOT_USERS] && !roots[ROOT_CLASSES_ROOT] && !roots[ROOT_CURRENT_USER])
        roots[ROOT_CURRENT_USER] = 1;
    if (!settings.search_names && !settings.search_data) settings.search_data = 1;

    if (int status = check_patterns_option(long_options, settings)) return status;
    const char *search_text = nullptr;
    if (int status = take_texts(line, report, &settings, &search_text)) return status;

    if (long_options.patterns_path) {
        int status = STATUS_DONE;
        settings.pattern_set = pattern_set_load(long_options.patterns_path, settings.fixed_string,
                                                settings.ignore_case, report, &status);
        if (!settings.pattern_set) return status;
        if (!settings.fixed_string) pattern_notes_print_list(settings.pattern_set, long_options.patterns_path);
    } else {
        char *fixed_pattern = settings.fixed_string ? fixed_string_pattern(search_text) : nullptr;
        settings.pattern = compile_search_text(fixed_pattern ? fixed_pattern : search_text, settings.ignore_case);
        free(fixed_pattern);
        if (settings.pattern == nullptr) {
            fprintf(report, "Error compiling the regular expression %s\n", search_text);
            return STATUS_USAGE_ERROR;
        }
        if (!settings.fixed_string) pattern_notes_print(search_text);
    }

    int status = long_options_prepare(&long_options, &settings);
    if (status != 0) return status;
    KeyScope scope = {};
    if (long_options.key_path && machines.apart && (status = key_scope_check_root(long_options.key_path)) != 0)
        return status;
    if (long_options.key_path && !machines.apart && (status = key_scope_open(long_options.key_path, &scope)) != 0)
        return status;
    UndoFile *undo = nullptr;
    if ((status = long_options_open_undo(&long_options, &undo)) != 0) {
        key_scope_close(&scope);
        return status;
    }

    if (settings.replace_data && !settings.dry_run) console_keep_changes_on_closed_pipe();
    // --count and --list-keys print their lines alone, as grep's -c and -l do.
    if (!settings.json && !settings.count_only && !settings.list_keys)
        print_banner(search_text, long_options.patterns_path, &settings);
    char *fixed_replacement = nullptr;
    if (settings.fixed_string && settings.replacement)
        settings.replacement = fixed_replacement = fixed_string_replacement(settings.replacement);

    SearchState state = search_state_start(&settings);
    state.undo = undo;
    state.source = registry_source_name();
    // Written out at once, so that output that goes nowhere (a full disk) is found before the walk.
    if (SearchCheckOutput(&state, 1)) {
        if (machines.apart) {
            search_each_machine(roots, long_options.key_path, machines.count, &state);
        } else {
            SearchRoot walks[ROOT_COUNT];
            int count = 1;
            if (long_options.key_path)
                walks[0] = key_scope_root(&scope);
            else
                count = selected_roots(roots, walks);
            source_notes_before_walk(walks, count, !long_options.key_path,
                                     settings.replace_data && !settings.dry_run);
            search_roots(walks, count, &state);
        }
    }
    run_output_settle(&state);
    undo_file_close(undo);
    key_scope_close(&scope);
    free(fixed_replacement);
    pattern_set_free(settings.pattern_set);
    SearchCheckOutput(&state, 1);  // the last block of output, written here so that its failure shows
    return state.failed || registry_failed() ? STATUS_FAILED : STATUS_DONE;
}
