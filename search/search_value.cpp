// The search of one string value (`SearchValue`) and, in replace mode, the change of its data.
//
// The data are searched first; only when they were not searched or did not match is the name tried, so a
// value prints at most one hit line. Under ignore_case the text is searched in a lowercased copy, and for
// the data the copy is then overwritten by the stored data again: lowercasing moves no byte, so the match
// positions that `regsearch` left in the pattern record now mark the stored text, and the replacement copies
// the matched text in its stored case.
//
// A change replaces the first match only: the data before the match, the expansion of the replacement text,
// the data after the match. Unless confirmation is off the user is asked first: every change accepted so far
// is committed and the output held behind it shown before the prompt is printed; the prompt is flushed out
// before the answer is read, so it shows on a pipe as well as on a terminal, and the registry is asked to
// commit once more (RegFlushKey), so that none is held only in memory while the user takes their time. End
// of input at the prompt is no answer: nothing is written without a "y" or an "a".
//
// Output: every line is checked once it is printed, and standard output is written out before each change
// is written, so that a change is only made while its lines still reach the user (while output is held
// behind changes that wait for their commit, see run_output.h, while its reader is still there). Once output
// has failed the run is stopped: nothing more is searched or written (see SearchCheckOutput). A failed write
// marks the run failed. Every line goes through run_output, so that a line printed after a change that waits
// for its commit comes after that change's outcome.
//
// Buffers are fixed and owned by the call (case-folding copy 4,100 bytes, new value 4,100, answer 8); a text
// that does not fit them (long data that the walk read into a heap block, or a replacement that makes the
// new value longer than 4,099 characters) is copied or built whole in a heap block of its exact size, freed
// when the value is done.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "search/run_output.h"
#include "search/search.h"

namespace {

constexpr size_t FOLD_BUFFER_BYTES = 4100;
constexpr size_t NEW_VALUE_BUFFER_BYTES = 4100;
constexpr DWORD MESSAGE_CAPACITY_BYTES = 4096;
constexpr int ANSWER_BUFFER_BYTES = 8;

// Copies `text` into `buffer` (FOLD_BUFFER_BYTES bytes) or, when it is longer, into a new heap block, and
// returns the copy, or null when no memory could be had. The caller frees the copy if it is not `buffer`.
char *copy_text(char *buffer, const char *text) {
    size_t size = strlen(text) + 1;
    char *copy = buffer;
    if (size > FOLD_BUFFER_BYTES) {
        copy = static_cast<char *>(malloc(size));
        if (copy == nullptr) return nullptr;
    }
    memcpy(copy, text, size);
    return copy;
}

// Searches `text`, on a lowercased copy in `fold_buffer` when case is ignored. With `restore` set the copy
// holds `text` again after a match, so the match positions mark the stored text; *subject is then where they
// point. Returns the result of `regsearch`, or -1 when no memory could be had for the copy. The caller
// frees *subject if it is neither `text` nor `fold_buffer`.
int search_text(const char *text, SearchOptions *options, char *fold_buffer, int restore, const char **subject) {
    *subject = text;
    if (!options->ignore_case) return regsearch(options->pattern, text) ? 1 : 0;

    char *copy = copy_text(fold_buffer, text);
    if (copy == nullptr) return -1;
    CharLowerA(copy);
    int hit = regsearch(options->pattern, copy) ? 1 : 0;
    if (restore && hit) {
        memcpy(copy, text, strlen(text) + 1);
        *subject = copy;
    } else if (copy != fold_buffer) {
        free(copy);
    }
    return hit;
}

// Reads one answer line whole and keeps its first 7 bytes, without the line end, in `answer`. Byte by byte,
// so that a zero byte in the line cannot hide its line end and let the next answer be read as its rest.
// Returns 0 when the input ended before any byte of a line, or when the prompt could not be written.
int read_answer(HKEY key, char answer[ANSWER_BUFFER_BYTES], SearchOptions *options) {
    if (!SearchCheckOutput(options, 1)) return 0;
    if (RegFlushKey(key) != ERROR_SUCCESS) options->failed = 1;
    int kept = 0;
    int byte = getchar();
    if (byte == EOF) return 0;
    for (; byte != EOF && byte != '\n'; byte = getchar()) {
        if (kept < ANSWER_BUFFER_BYTES - 1) answer[kept++] = static_cast<char>(byte);
    }
    answer[kept] = 0;
    return 1;
}

// Builds the data with their first match replaced: in `buffer` (NEW_VALUE_BUFFER_BYTES bytes) when it fits,
// else in a new heap block of its exact size. `start` and `end` are the match's offsets, which hold in the
// data and in the subject alike. Returns the new value, or null when no memory could be had. The caller
// frees the result if it is not `buffer`.
char *build_new_value(char *buffer, const char *data, size_t start, size_t end, SearchOptions *options) {
    size_t tail_size = strlen(data + end) + 1;
    char *value = buffer;
    size_t capacity = NEW_VALUE_BUFFER_BYTES;
    if (start + tail_size > capacity) {
        capacity = start + tail_size;
        value = static_cast<char *>(malloc(capacity));
        if (value == nullptr) return nullptr;
    }
    for (;;) {
        memcpy(value, data, start);
        // An expansion that stops at an engine error leaves what it had written, or this empty text.
        value[start] = 0;
        long needed = regsub(options->pattern, options->replacement, value + start, capacity - start);
        size_t expansion = needed < 0 ? strlen(value + start) : static_cast<size_t>(needed);
        if (start + expansion + tail_size <= capacity) {
            memcpy(value + start + expansion, data + end, tail_size);
            return value;
        }
        // Too long: size a block to the whole text and expand again into it, which then fits.
        if (value != buffer) free(value);
        capacity = start + expansion + tail_size;
        value = static_cast<char *>(malloc(capacity));
        if (value == nullptr) return nullptr;
    }
}

// Prints the outcome of a failed write with the system's text for `status`, put into `message_buffer`
// (NEW_VALUE_BUFFER_BYTES bytes), and marks the run failed.
void print_failure(LONG status, char *message_buffer, SearchOptions *options) {
    strcpy(message_buffer, "<unknown error>");
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(status), 0, message_buffer,
                   MESSAGE_CAPACITY_BYTES, nullptr);
    run_output_printf(options, "Failed with error: %s\n", message_buffer);
    options->failed = 1;
    SearchCheckOutput(options, 0);
}

// Writes `new_value` into value `name` of `key` with the value's own type and prints the outcome.
// `message_buffer` may be the buffer that holds `new_value`: it is reused only after the write.
// `tail`: the stored bytes after the data's first zero byte (`tail_size` of them, often none), which the
// search never saw; they follow the new text's zero byte as they were, so a change never drops them.
void write_value(HKEY key, const char *name, DWORD type, const char *new_value, const char *tail,
                 size_t tail_size, char *message_buffer, SearchOptions *options) {
    if (!SearchCheckOutput(options, 1)) return;
    size_t size = strlen(new_value) + 1;
    const char *bytes = new_value;
    char *joined = nullptr;
    if (tail_size > 0) {
        joined = static_cast<char *>(malloc(size + tail_size));
        if (joined == nullptr) {
            print_failure(ERROR_NOT_ENOUGH_MEMORY, message_buffer, options);
            return;
        }
        memcpy(joined, new_value, size);
        memcpy(joined + size, tail, tail_size);
        bytes = joined;
        size += tail_size;
    }
    LONG status = RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE *>(bytes),
                                 static_cast<DWORD>(size));
    free(joined);
    if (status == ERROR_SUCCESS) {
        run_output_change_line(options, registry_change_ticket(), "Changed to: ", new_value);
        SearchCheckOutput(options, 0);
        return;
    }
    print_failure(status, message_buffer, options);
}

// The number of stored bytes after the first zero byte of `data`, which are `size` bytes in all.
size_t stored_tail_size(const char *data, size_t size) {
    size_t text_size = strlen(data) + 1;
    return size > text_size ? size - text_size : 0;
}

// Proposes, confirms and writes the change of a value whose data matched. `subject` is the text that was
// searched: the data or a copy of them, where the match positions point.
void replace_value(HKEY key, const char *name, const char *data, size_t size, DWORD type,
                   SearchOptions *options, const char *subject) {
    size_t start = static_cast<size_t>(options->pattern->group_start[0] - subject);
    size_t end = static_cast<size_t>(options->pattern->group_end[0] - subject);
    char buffer[NEW_VALUE_BUFFER_BYTES];
    char *new_value = build_new_value(buffer, data, start, end, options);
    if (new_value == nullptr) {
        print_failure(ERROR_NOT_ENOUGH_MEMORY, buffer, options);
        return;
    }
    if (SearchConfirmChange(key, new_value, options) && !options->stopped)
        write_value(key, name, type, new_value, data + strlen(data) + 1, stored_tail_size(data, size), buffer,
                    options);
    if (new_value != buffer) free(new_value);
}

// True when standard output failed because its reader has gone (a closed pipe). On POSIX that is EPIPE, seen
// only where SIGPIPE is ignored (otherwise the signal ends the process first). On Windows the runtime turns
// the system's codes for it into different errno values, so the system's own code is asked.
int output_reader_gone(int error) {
#ifdef _WIN32
    DWORD code = GetLastError();
    if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return 1;
#endif
    return error == EPIPE;
}

// A value too long for memory to hold a copy of: said, and shown in the exit status, rather than missed.
void note_unsearched(const char *path, const char *name, SearchOptions *options) {
    fprintf(stderr, "hivehound: %s\\%s could not be searched: not enough memory\n", path, name);
    options->failed = 1;
}

}  // namespace

// Asks whether to write `new_value`. Returns 1 to write it; an "a" answer also turns confirmation off for
// the rest of the run.
int SearchConfirmChange(HKEY key, const char *new_value, SearchOptions *options) {
    if (!options->confirm) return 1;
    // What waits for a commit is committed and shown first: the user answers having seen how it ended.
    run_output_settle(options);
    // Under --json standard output carries JSON lines only; the question goes to the user on standard error.
    if (options->extras.json)
        fprintf(stderr, "Change to \"%s\" (y/n/a) ?: ", new_value);
    else
        run_output_printf(options, "Change to \"%s\" (y/n/a) ?: ", new_value);
    char answer[ANSWER_BUFFER_BYTES];
    if (!read_answer(key, answer, options)) return 0;
    CharLowerA(answer);
    if (answer[0] == 'a') {
        options->confirm = 0;
        return 1;
    }
    return answer[0] == 'y';
}

int SearchCheckOutput(SearchOptions *options, int flush) {
    if (options->stopped) return 0;
    if (flush) fflush(stdout);
    int error;
    if (ferror(stdout)) {
        error = errno;  // still the failed write's reason: nothing since the print or the flush has set it
    } else if (flush && run_output_holding() && run_output_reader_gone()) {
        error = EPIPE;  // what the held output will meet
    } else {
        return 1;
    }
    if (output_reader_gone(error)) {
        // Ends the run as quietly as other tools end it.
    } else if (error == 0) {
        fprintf(stderr, "hivehound: cannot write the output\n");
    } else {
        fprintf(stderr, "hivehound: cannot write the output: %s\n", strerror(error));
    }
    options->failed = 1;
    options->stopped = 1;
    return 0;
}

int SearchValue(HKEY key, const char *name, const char *data, DWORD type, SearchOptions *options,
                const char *path) {
    return SearchStoredValue(key, name, data, strlen(data) + 1, type, options, path);
}

int SearchStoredValue(HKEY key, const char *name, const char *data, size_t size, DWORD type,
                      SearchOptions *options, const char *path) {
    char fold_buffer[FOLD_BUFFER_BYTES];
    int data_hit = 0;
    if (options->search_data) {
        const char *subject = data;
        data_hit = search_text(data, options, fold_buffer, 1, &subject);
        if (data_hit < 0) {
            note_unsearched(path, name, options);
            data_hit = 0;
        }
        if (data_hit) {
            run_output_printf(options, "%s\\%s: %s\n", path, name, data);
            if (SearchCheckOutput(options, 0) && options->replace_data)
                replace_value(key, name, data, size, type, options, subject);
        }
        if (subject != data && subject != fold_buffer) free(const_cast<char *>(subject));
    }
    if (data_hit) return 1;

    if (options->search_names) {
        const char *subject = name;
        int name_hit = search_text(name, options, fold_buffer, 0, &subject);
        if (name_hit < 0) note_unsearched(path, name, options);
        if (name_hit > 0) {
            run_output_printf(options, "%s\\%s\n", path, name);
            SearchCheckOutput(options, 0);
            return 1;
        }
    }
    return 0;
}
