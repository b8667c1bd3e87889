// The search of one value (`SearchValue`) and of a key's name (`SearchKeyName`), and in replace mode the
// change of a value's data: one path for every type, with the two string types as its fast case.
//
// A value's data are searched as the texts that value_text.h lists, in order; the first text that holds a
// match is the one a replacement changes. Only when the data were not searched or did not match is the name
// tried, so a value prints at most one hit line. The fast case: a REG_SZ or REG_EXPAND_SZ value's data are
// its one text, searched where the walk read them (or in the case-folding copy below), and nothing is built
// for a value until it has matched; most values do not. Every other type is first turned into its texts.
//
// Under ignore_case the pattern was compiled with the system's folding (regcompilefolded), and a text is
// searched as it is stored: the engine compares it lowercased. Under --patterns, or where the system's
// folding is not a table (search/case_folding.h), a text is searched in a lowercased copy instead, which then
// gets the stored text back after a match: lowercasing moves no byte, so the match positions that
// `regsearch` left in the pattern record now mark the stored text. Either way the replacement copies the
// matched text in its stored case.
//
// Under --word and --whole the match must be a whole word or the whole text (regsearchwithin): of each text
// searched, so of each string of a list, of a name, of a number's decimal or hex form. They take the search
// off the fast case's one call, as -i does.
//
// Under --patterns every text is searched for the file's lines (search/pattern_set.h) in place of one
// pattern, also off the fast case; the hit's match is that of the first line that matched, and --json
// names the line.
//
// Key times (--json's "modified", --since and --until) are asked for only once a value has matched, once per
// key: a value hit has its key's time, a key hit the key's own from the enumeration. A hit outside the range
// is dropped before anything of it is printed, counted or changed.
//
// A change replaces the first match only: the text before the match, the expansion of the replacement text,
// the text after the match. Under --global it replaces every match of every string of a list, found anew
// in the stored text (every_match_replaced), and is still one change of one value, with one prompt. Only
// the string types are replaced: a REG_MULTI_SZ list is written back whole with its changed strings (one,
// without --global), and a REG_SZ or REG_EXPAND_SZ value keeps the stored bytes after its text's
// first zero byte (which the search never saw) as they were; numbers, binary data and the data of every
// other type number are never changed, and their hits say so. Order of a change: the new data are built,
// then shown (--dry-run ends there), confirmed unless confirmation is off, recorded in the undo file (flushed
// to disk) when there is one, and only then written, after standard output has been written out, so that a
// change is only made while its lines still reach the user.
//
// Confirmation: every change accepted so far is committed and the output held behind it shown before the
// prompt is printed; the prompt is flushed out before the answer is read, so it shows on a pipe as well as on
// a terminal, and the registry is asked to commit once more (RegFlushKey), so that none is held only in
// memory while the user takes their time. End of input at the prompt is no answer: nothing is written
// without a "y" or an "a". Under --json the prompt goes to standard error, so that standard output holds
// nothing but JSON lines.
//
// Buffers: the case-folding copy is a fixed 4,100 bytes owned by the call; a longer text (long data that the
// walk read into a heap block) is copied into a heap block of its exact size, freed when the value is done,
// and a value for which no memory can be had is reported rather than missed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "search/hit_output.h"
#include "search/key_time.h"
#include "search/pattern_set.h"
#include "search/run_output.h"
#include "search/not_inlined.h"
#include "search/search.h"
#include "search/undo_file.h"
#include "search/value_text.h"

namespace {

constexpr size_t FOLD_BUFFER_BYTES = 4100;
constexpr size_t EXPANSION_GUESS_BYTES = 256;
constexpr int ANSWER_BUFFER_BYTES = 8;

int is_string_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// The length of a text whose length its caller does not know: search_folded measures it.
constexpr size_t LENGTH_UNKNOWN = SIZE_MAX;

// Copies `text` and its terminator (`length` bytes before it) into `buffer` (FOLD_BUFFER_BYTES bytes) or,
// when it is longer, into a new heap block, and returns the copy, or null when no memory could be had. The
// caller frees the copy if it is not `buffer`.
char *copy_text(char *buffer, const char *text, size_t length) {
    size_t size = length + 1;
    char *copy = buffer;
    if (size > FOLD_BUFFER_BYTES) {
        copy = static_cast<char *>(malloc(size));
        if (copy == nullptr) return nullptr;
    }
    memcpy(copy, text, size);
    return copy;
}

// Whether case is ignored by searching a lowercased copy of each text (see the top of the file).
int folds_by_copy(const SearchSettings *settings) {
    return settings->ignore_case && (settings->pattern_set || !settings->pattern || !settings->pattern->folding);
}

// The search of `text` within the bounds of --word or --whole, if any.
int search_within_bounds(const SearchSettings *settings, const char *text) {
    if (settings->pattern_set) return pattern_set_search(settings->pattern_set, text, settings->match_bounds);
    if (settings->match_bounds == REGEXP_ANYWHERE) return regsearch(settings->pattern, text) ? 1 : 0;
    return regsearchwithin(settings->pattern, text, settings->match_bounds) ? 1 : 0;
}

// search_text under ignore_case, --word, --whole or --patterns: the search within bounds, of a lowercased copy of `text`
// in `fold_buffer` when case is ignored by copies (folds_by_copy). Kept out of line, so that a plain search stays a
// test and a call.
NOT_INLINED int search_folded(const char *text, size_t length, const SearchSettings *settings, char *fold_buffer,
                              int restore, const char **subject) {
    if (!folds_by_copy(settings)) return search_within_bounds(settings, text);
    if (length == LENGTH_UNKNOWN) length = strlen(text);
    char *copy = copy_text(fold_buffer, text, length);
    if (copy == nullptr) return -1;
    CharLowerA(copy);
    int hit = search_within_bounds(settings, copy);
    if (hit) {
        if (restore) memcpy(copy, text, length + 1);
        *subject = copy;
    } else if (copy != fold_buffer) {
        free(copy);
    }
    return hit;
}

// Searches `text`, on a lowercased copy in `fold_buffer` when case is ignored by copies. `length`: the bytes before
// the zero byte that ends `text` (a text searched ends at its first zero byte, and bytes after it are only
// copied along), or LENGTH_UNKNOWN. *subject becomes the text that the match positions point into; with
// `restore` set it holds `text` again after a match, so that they mark the stored text. Returns the result
// of `regsearch`, or -1 when no memory could be had for the copy. The caller frees *subject if it is neither
// `text` nor `fold_buffer`. `exact_length`: strlen(text) where the caller knows it, else LENGTH_UNKNOWN.
inline int search_text(const char *text, size_t length, const SearchSettings *settings, char *fold_buffer,
                       int restore, const char **subject, size_t exact_length = LENGTH_UNKNOWN) {
    *subject = text;
    if (!folds_by_copy(settings) && settings->match_bounds == REGEXP_ANYWHERE && !settings->pattern_set)
        return regsearchlength(settings->pattern, text, exact_length) ? 1 : 0;
    return search_folded(text, length, settings, fold_buffer, restore, subject);
}

void free_subject(const char *subject, const char *text, const char *fold_buffer) {
    if (subject != text && subject != fold_buffer) free(const_cast<char *>(subject));
}

// A text too long for memory to hold a copy of: said, and shown in the exit status, rather than missed.
void note_unsearched(const char *path, const char *name, SearchState *state) {
    fprintf(stderr, "hivehound: %s\\%s could not be searched: not enough memory\n", path, name);
    state->failed = 1;
}

// Puts the match of the last search, and under --patterns the line that matched, into the hit.
void match_offsets(const SearchSettings *settings, const char *subject, HitLine *hit) {
    const char *start = settings->pattern ? settings->pattern->group_start[0] : nullptr;
    const char *end = settings->pattern ? settings->pattern->group_end[0] : nullptr;
    if (settings->pattern_set) {
        const PatternSetMatch match = pattern_set_match(settings->pattern_set);
        start = match.start;
        end = match.end;
        hit->pattern_line = match.line;
    }
    hit->start = static_cast<size_t>(start - subject);
    hit->end = static_cast<size_t>(end - subject);
}

// Counts a hit that is reported; under --max-count the last one allowed ends the walk after it.
void count_hit(SearchState *state) {
    const uint64_t limit = state->settings->max_hits;
    if (limit != 0 && ++state->hits >= limit) state->hit_limit_reached = 1;
}

int time_in_range(const SearchSettings *settings, uint64_t time) {
    return !settings->time_range || (time != 0 && settings->since_time <= time && time <= settings->until_time);
}

// Puts the time of the key that holds the value into hit->modified where the output or the range needs it.
// Returns 0 when the range leaves the hit out.
int take_value_key_time(HKEY key, SearchState *state, HitLine *hit) {
    const SearchSettings *settings = state->settings;
    if (!settings->json && !settings->time_range) return 1;
    if (!state->key_time_read) {
        state->key_time = key_time_of(key);
        state->key_time_read = 1;
    }
    hit->modified = state->key_time;
    return time_in_range(settings, hit->modified);
}

// The file that holds the value, for a hit's JSON line.
const char *value_origin(HKEY key, const char *name, const SearchState *state) {
    if (!state->settings->json) return nullptr;
    return state->value_origin_given ? state->value_origin : registry_value_origin(key, name);
}

// Reads one answer line whole and keeps its first 7 bytes, without the line end, in `answer`. Byte by byte,
// so that a zero byte in the line cannot hide its line end and let the next answer be read as its rest.
// Returns 0 when the input ended before any byte of a line, or when the prompt could not be written.
int read_answer(HKEY key, char answer[ANSWER_BUFFER_BYTES], SearchState *state) {
    if (!SearchCheckOutput(state, 1)) return 0;
    if (RegFlushKey(key) != ERROR_SUCCESS) state->failed = 1;
    int kept = 0;
    int byte = getchar();
    if (byte == EOF) return 0;
    for (; byte != EOF && byte != '\n'; byte = getchar()) {
        if (kept < ANSWER_BUFFER_BYTES - 1) answer[kept++] = static_cast<char>(byte);
    }
    answer[kept] = 0;
    return 1;
}

// Asks whether to write `new_value` (unless confirmation is off) and reads the answer; before it waits, the
// output is written out and every accepted change committed. Returns 1 to write it; an "a" answer also turns
// confirmation off for the rest of the run.
int confirm_change(HKEY key, const char *new_value, SearchState *state) {
    if (!state->confirm) return 1;
    // What waits for a commit is committed and shown first: the user answers having seen how it ended.
    run_output_settle(state);
    // Under --json standard output carries JSON lines only; the question goes to the user on standard error.
    if (state->settings->json)
        fprintf(stderr, "Change to \"%s\" (y/n/a) ?: ", new_value);
    else
        run_output_printf(state, "Change to \"%s\" (y/n/a) ?: ", new_value);
    char answer[ANSWER_BUFFER_BYTES];
    if (!read_answer(key, answer, state)) return 0;
    CharLowerA(answer);
    if (answer[0] == 'a') {
        state->confirm = 0;
        return 1;
    }
    return answer[0] == 'y';
}

// An outcome line of a change; none under --json, whose JSON line holds the outcome.
void print_outcome_line(SearchState *state, const char *prefix, const std::string &text) {
    if (state->settings->json) return;
    run_output_write(state, prefix + text + "\n");
    SearchCheckOutput(state, 0);
}

// The expansion of the replacement text for the last match, whose positions must point into the stored
// text. After an engine error (which the engine has reported) what was expanded before it stands.
std::string expanded_replacement(const SearchSettings *settings) {
    std::string expansion(EXPANSION_GUESS_BYTES, '\0');
    for (;;) {
        long needed = regsub(settings->pattern, settings->replacement, &expansion[0], expansion.size());
        if (needed < 0) {
            expansion.resize(strnlen(expansion.data(), expansion.size()));
            break;
        }
        if (static_cast<size_t>(needed) < expansion.size()) {
            expansion.resize(static_cast<size_t>(needed));
            break;
        }
        expansion.assign(static_cast<size_t>(needed) + 1, '\0');
    }
    return expansion;
}

// The text `subject` with the match [start, end) replaced by the expansion of the replacement text. The
// pattern's match positions must point into `subject`.
std::string replaced_text(const SearchSettings *settings, const char *subject, size_t start, size_t end) {
    return std::string(subject, start) + expanded_replacement(settings) + (subject + end);
}

// The bytes of the character that begins at `text[at]`, which is not the terminator: a whole character, so
// that the step after an empty match never puts a replacement inside one. UTF-8 on POSIX; on Windows the
// active code page's, whose lead bytes the system knows.
size_t character_bytes(const char *text, size_t at) {
#ifdef _WIN32
    const size_t bytes = static_cast<size_t>(CharNextA(text + at) - (text + at));
    return bytes > 0 ? bytes : 1;
#else
    size_t bytes = 1;
    while (bytes < 4 && (static_cast<unsigned char>(text[at + bytes]) & 0xc0) == 0x80) bytes++;
    return bytes;
#endif
}

// Points the match positions that the search left in `searched` (a lowercased copy) at the same bytes of
// `stored`, which has the same length: the replacement copies the matched text in its stored case.
void point_matches_into(regexp *pattern, const char *searched, const char *stored) {
    for (int group = 0; group < GROUP_LIMIT; group++) {
        const char *&start = pattern->group_start[group];
        const char *&end = pattern->group_end[group];
        if (start) start = stored + (start - searched);
        if (end) end = stored + (end - searched);
    }
}

// --global: `text` with every match replaced, left to right, each found in `text` as it was (a replacement
// is never searched again) and none overlapping the one before; adds their number to *matches. After an
// empty match the next may not begin before the following character, as in sed and Perl, so that `x*`
// puts the replacement between every two characters once and the loop ends.
std::string every_match_replaced(const SearchSettings *settings, const std::string &text, size_t *matches) {
    std::string folded;
    const char *searched = text.c_str();
    const int copied_folded = folds_by_copy(settings);
    if (copied_folded) {
        folded = text;
        CharLowerA(&folded[0]);
        searched = folded.c_str();
    }
    std::string result;
    size_t copied = 0;  // text[0, copied) is in `result`, replaced
    size_t from = 0;
    while (from <= text.size() && regsearchfrom(settings->pattern, searched, searched + from, settings->match_bounds)) {
        // Replace mode takes one pattern, never a list (--patterns), so its groups hold the match.
        const size_t start = static_cast<size_t>(settings->pattern->group_start[0] - searched);
        const size_t end = static_cast<size_t>(settings->pattern->group_end[0] - searched);
        if (copied_folded) point_matches_into(settings->pattern, searched, text.c_str());
        result.append(text, copied, start - copied);
        result += expanded_replacement(settings);
        copied = end;
        ++*matches;
        if (end > start) {
            from = end;
        } else if (end < text.size()) {
            from = end + character_bytes(searched, end);
        } else {
            break;
        }
    }
    result.append(text, copied, std::string::npos);
    return result;
}

// The data to write for a changed text: the list with its one string changed, or the text with the stored
// bytes after its first zero byte as they were.
std::string changed_data(const HitLine *hit, const BYTE *data, DWORD size, const std::string &changed) {
    if (hit->type == REG_MULTI_SZ) {
        std::vector<std::string> strings = hit->text->pieces;
        strings[hit->piece] = changed;
        return value_text_list_data(strings);
    }
    const char *text = reinterpret_cast<const char *>(data);
    size_t text_size = strnlen(text, size) + 1;
    std::string bytes = changed + std::string(1, '\0');
    if (size > text_size) bytes.append(text + text_size, size - text_size);
    return bytes;
}

// changed_data under --global: every match of the text, or of every string of the list, replaced; their
// number goes into *matches.
std::string globally_changed_data(const SearchSettings *settings, const HitLine *hit, const BYTE *data, DWORD size,
                                  size_t *matches) {
    if (hit->type == REG_MULTI_SZ) {
        std::vector<std::string> strings = hit->text->pieces;
        for (std::string &string : strings) string = every_match_replaced(settings, string, matches);
        return value_text_list_data(strings);
    }
    const char *text = reinterpret_cast<const char *>(data);
    const std::string stored(text, strnlen(text, size));
    return changed_data(hit, data, size, every_match_replaced(settings, stored, matches));
}

// Proposes, confirms, records and writes the change of a data hit; sets hit->outcome and hit->new_text.
// `subject` is the text that matched, where the match positions point.
void change_value(HKEY key, const char *name, const BYTE *data, DWORD size, const char *subject, HitLine *hit,
                  ValueText *new_text, SearchState *state) {
    const SearchSettings *settings = state->settings;
    if (!is_string_type(hit->type) && hit->type != REG_MULTI_SZ) {
        hit->outcome = OUTCOME_NOT_REPLACED;
        print_outcome_line(state, "Not changed: ", value_type_name(hit->type) + " data are never replaced");
        return;
    }
    const std::string bytes =
        settings->global ? globally_changed_data(settings, hit, data, size, &hit->replaced_matches)
                         : changed_data(hit, data, size, replaced_text(settings, subject, hit->start, hit->end));
    *new_text = value_text_make(hit->type, reinterpret_cast<const BYTE *>(bytes.data()),
                                static_cast<DWORD>(bytes.size()));
    hit->new_text = new_text;
    if (settings->dry_run) {
        hit->outcome = OUTCOME_DRY_RUN;
        print_outcome_line(state, "Would change to: ", new_text->display);
        return;
    }
    if (!confirm_change(key, new_text->display.c_str(), state) || state->stopped) {
        hit->outcome = OUTCOME_DECLINED;
        return;
    }
    if (state->undo) {
        std::string error;
        if (!undo_file_record(state->undo, state->root_name, hit->path, name, hit->type, data, size, &error)) {
            hit->outcome = OUTCOME_FAILED;
            hit->error = "the undo file could not be written: " + error;
            state->failed = 1;
            print_outcome_line(state, "Not changed: ", hit->error);
            return;
        }
    }
    if (!SearchCheckOutput(state, 1)) return;
    LONG status = RegSetValueExA(key, name, 0, hit->type, reinterpret_cast<const BYTE *>(bytes.data()),
                                 static_cast<DWORD>(bytes.size()));
    if (status == ERROR_SUCCESS) {
        hit->outcome = OUTCOME_CHANGED;
        hit->ticket = registry_change_ticket();
        if (!settings->json) {
            // Held until its commit is over, and a failure then if it failed (run_output.h).
            run_output_change_line(state, hit->ticket, "Changed to: ", new_text->display);
            SearchCheckOutput(state, 0);
        }
        return;
    }
    hit->outcome = OUTCOME_FAILED;
    hit->error = value_text_system_message(status);
    state->failed = 1;
    print_outcome_line(state, "Failed with error: ", hit->error);
}

// Prints a data hit in piece `piece` of `text` and, in replace mode, changes it. `subject` is the text that
// matched. Returns 1, or 0 when the time range leaves the hit out.
int report_data_hit(HKEY key, const char *name, const BYTE *data, DWORD size, DWORD type, const char *path,
                    const ValueText &text, size_t piece, const char *subject, SearchState *state) {
    const SearchSettings *settings = state->settings;
    HitLine hit{};
    hit.place = HIT_IN_DATA;
    hit.path = path;
    hit.name = name;
    hit.type = type;
    hit.text = &text;
    hit.piece = piece;
    if (!take_value_key_time(key, state, &hit)) return 0;
    count_hit(state);
    hit.file = value_origin(key, name, state);
    match_offsets(settings, subject, &hit);
    hit_print_text(&hit, state);
    ValueText new_text{};
    if (SearchCheckOutput(state, 0) && settings->replace_data)
        change_value(key, name, data, size, subject, &hit, &new_text, state);
    if (settings->json) {
        hit_print_json(&hit, state);
        SearchCheckOutput(state, 0);
    }
    return 1;
}

// Prints a hit that proposes no change (a value's or a key's name); `subject` is the text that matched.
void report_name_hit(HitLine *hit, const char *subject, SearchState *state) {
    match_offsets(state->settings, subject, hit);
    hit_print_text(hit, state);
    hit_print_json(hit, state);
    SearchCheckOutput(state, 0);
}

// The name search of a value whose data did not match. `text` is the value's data as texts, or null when
// they have not been made yet (the string types), and then made only for a hit.
int search_value_name(HKEY key, const char *name, const BYTE *data, DWORD size, DWORD type, const char *path,
                      const ValueText *text, SearchState *state) {
    char fold_buffer[FOLD_BUFFER_BYTES];
    const char *subject = name;
    int found = search_text(name, LENGTH_UNKNOWN, state->settings, fold_buffer, 0, &subject);
    if (found < 0) note_unsearched(path, name, state);
    if (found <= 0) return 0;
    HitLine hit{};
    hit.place = HIT_IN_NAME;
    hit.path = path;
    hit.name = name;
    hit.type = type;
    if (take_value_key_time(key, state, &hit)) {
        count_hit(state);
        ValueText made;
        if (text == nullptr) text = &(made = value_text_make(type, data, size));
        hit.text = text;
        hit.file = value_origin(key, name, state);
        report_name_hit(&hit, subject, state);
    } else {
        found = 0;
    }
    free_subject(subject, name, fold_buffer);
    return found;
}

// The fast case: a REG_SZ or REG_EXPAND_SZ value, whose data are its one text.
int search_string_value(HKEY key, const char *name, const BYTE *data, DWORD size, DWORD type,
                        SearchState *state, const char *path) {
    const SearchSettings *settings = state->settings;
    if (settings->search_data) {
        char fold_buffer[FOLD_BUFFER_BYTES];
        const char *text = reinterpret_cast<const char *>(data);
        const char *subject = text;
        int found = search_text(text, size, settings, fold_buffer, 1, &subject);
        if (found < 0) note_unsearched(path, name, state);
        if (found > 0) {
            found = report_data_hit(key, name, data, size, type, path, value_text_make(type, data, size), 0,
                                    subject, state);
            free_subject(subject, text, fold_buffer);
            return found;  // a hit outside the time range: the name is in the same key
        }
    }
    if (!settings->search_names) return 0;
    return search_value_name(key, name, data, size, type, path, nullptr, state);
}

}  // namespace

int SearchValue(HKEY key, const char *name, const BYTE *data, DWORD size, DWORD type, SearchState *state,
                const char *path) {
    if (is_string_type(type)) return search_string_value(key, name, data, size, type, state, path);
    const SearchSettings *settings = state->settings;
    const ValueText text = value_text_make(type, data, size);
    if (settings->search_data) {
        char fold_buffer[FOLD_BUFFER_BYTES];
        for (size_t piece = 0; piece < value_text_pieces(text); piece++) {
            const std::string &searched_text = value_text_piece(text, piece);
            const char *searched = searched_text.c_str();
            const char *subject = searched;
            // A piece holds no zero byte: its size is its length.
            int found = search_text(searched, searched_text.size(), settings, fold_buffer, 1, &subject,
                                    searched_text.size());
            if (found < 0) note_unsearched(path, name, state);
            if (found <= 0) continue;
            found = report_data_hit(key, name, data, size, type, path, text, piece, subject, state);
            free_subject(subject, searched, fold_buffer);
            return found;
        }
    }
    if (!settings->search_names) return 0;
    return search_value_name(key, name, data, size, type, path, &text, state);
}

int SearchKeyName(const char *path, const char *name, const FILETIME *written, SearchState *state) {
    char fold_buffer[FOLD_BUFFER_BYTES];
    const char *subject = name;
    int found = search_text(name, LENGTH_UNKNOWN, state->settings, fold_buffer, 0, &subject);
    if (found < 0) note_unsearched(path, name, state);
    if (found <= 0) return 0;
    const uint64_t time = key_time_ticks(*written);
    if (time_in_range(state->settings, time)) {
        HitLine hit{};
        hit.modified = time;
        hit.place = HIT_IN_KEY;
        hit.path = path;
        hit.name = name;
        count_hit(state);
        report_name_hit(&hit, subject, state);
    } else {
        found = 0;
    }
    free_subject(subject, name, fold_buffer);
    return found;
}


namespace {

uint64_t selected_type_numbers(uint32_t types) {
    const struct {
        DWORD type;
        uint32_t bit;
    } NAMED[] = {{REG_SZ, VALUE_TYPE_SZ},       {REG_EXPAND_SZ, VALUE_TYPE_EXPAND_SZ}, {REG_MULTI_SZ, VALUE_TYPE_MULTI_SZ},
                 {REG_DWORD, VALUE_TYPE_DWORD}, {REG_QWORD, VALUE_TYPE_QWORD},         {REG_BINARY, VALUE_TYPE_BINARY}};
    uint64_t selected = (types & VALUE_TYPE_OTHER) ? ~uint64_t{0} : 0;
    for (const auto &named : NAMED) {
        const uint64_t bit = uint64_t{1} << named.type;
        selected = (types & named.bit) ? selected | bit : selected & ~bit;
    }
    return selected;
}

}  // namespace

SearchState search_state_start(const SearchSettings *settings) {
    SearchState state{};
    state.settings = settings;
    state.confirm = settings->confirm;
    state.selected_type_numbers = selected_type_numbers(settings->value_types ? settings->value_types : VALUE_TYPES_DEFAULT);
    return state;
}

void search_state_next_machine(SearchState *state, const char *source) {
    SearchState next = search_state_start(state->settings);
    next.confirm = state->confirm;
    next.failed = state->failed;
    next.stopped = state->stopped;
    next.undo = state->undo;
    next.source = source;
    *state = next;
}
