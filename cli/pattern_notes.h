// Notes on search texts that mean something else here than in grep, rg or PowerShell: a class escape such
// as \d, a counted repeat such as {2}, a Windows path written with single backslashes. Each note says what
// the text matches here and what to write instead; they go to standard error and change nothing else.
//
// pattern_notes_find gives the notes as data, which pattern_notes_print and pattern_notes_for_list word as
// lines; those two and pattern_notes_print_list are the only places that print.
#ifndef HIVEHOUND_CLI_PATTERN_NOTES_H
#define HIVEHOUND_CLI_PATTERN_NOTES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct PatternSet;

// The notes on `pattern` (a search text as the user gave it, not lowercased), without the "hivehound: "
// lead, in the order of the first place each stands at. Empty when nothing is misread.
std::vector<std::string> pattern_notes_find(const char *pattern);

// A line of a --patterns file: its number in the file and its text.
struct NumberedPattern {
    int32_t line;
    const char *text;
};

// At most this many note lines for a whole list (a line's notes are given whole or not at all, but the
// first line's always), then one line counting the noted lines left out.
constexpr size_t LIST_NOTE_LINES = 5;

// The note lines, without the "hivehound: " lead, for the lines of the list file `path`.
std::vector<std::string> pattern_notes_for_list(const std::vector<NumberedPattern> &lines, const char *path);

// Prints the notes on one search text, or on each line of a loaded list, on standard error.
void pattern_notes_print(const char *pattern);
void pattern_notes_print_list(const PatternSet *set, const char *path);

#endif
