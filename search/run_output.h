// The run's standard output, in order, with what is held back behind changes that are not in their files yet.
//
// The registry may accept a change and write it to its file a moment later, with others (see
// registry_change_ticket): its "Changed to:" line is true only once that commit has succeeded. So from the
// outcome of a change that waits for its commit, everything the run prints on standard output (hit lines,
// outcomes, prompts, counts, JSON lines) is held in memory, in order, and written out as soon as the commits
// that it waits for are over: an outcome whose change failed then reads "Failed with error: <the system's
// text>" (a JSON line gets "outcome":"failed" and its "error"), and the run fails. Nothing else changes, so a
// run whose commits succeed prints exactly the bytes it would print if every change were written at once,
// as it is on Windows, where nothing is ever held.
//
// Held output goes out: at the next print or walk step after the commit thread's commit (within about a
// second of the first change held), before a prompt (run_output_settle commits first), at the end of the
// run, and whenever it passes RUN_OUTPUT_HELD_LIMIT_BYTES, which bounds its memory. Output
// that failed (SearchCheckOutput) is dropped, held or not.
#ifndef HIVEHOUND_SEARCH_RUN_OUTPUT_H
#define HIVEHOUND_SEARCH_RUN_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "search/search.h"

constexpr size_t RUN_OUTPUT_HELD_LIMIT_BYTES = size_t{4} << 20;

// What takes the place of an outcome whose change failed with `status`.
typedef std::string (*RunOutputFailure)(LONG status);

// Prints `text`: at once, or, while output is held, after what is held.
void run_output_write(SearchState *state, std::string_view text);
void run_output_printf(SearchState *state, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Prints the outcome of a change that RegSetValueExA accepted with `ticket` (registry_change_ticket): `text`
// as it reads once the change is in its file. Should its commit fail, the part [cut_begin, cut_end) of `text`
// gives way to failure(status). A ticket of 0 (the change is in its file already) prints `text` as it is.
void run_output_change(SearchState *state, uint64_t ticket, std::string_view text, size_t cut_begin,
                       size_t cut_end, RunOutputFailure failure);

// The outcome line `prefix` + `text` + "\n" of such a change, which a failure turns into the whole line
// "Failed with error: <the system's text>".
void run_output_change_line(SearchState *state, uint64_t ticket, const char *prefix, std::string_view text);

// Writes out what is held, up to the first outcome whose commit is not over yet. Cheap when nothing is held.
void run_output_release(SearchState *state);

// Commits every accepted change (RegFlushKey) and writes out everything held; nothing when nothing is held.
void run_output_settle(SearchState *state);

#endif
