// --patterns=FILE: a list of patterns, one per line, searched as one. A text matches when any line matches;
// the line that a hit reports is the first line, in file order, that matches the text, and the match is that
// line's leftmost match (within --word or --whole, as regsearchwithin finds it).
#ifndef HIVEHOUND_SEARCH_PATTERN_SET_H
#define HIVEHOUND_SEARCH_PATTERN_SET_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "regex/regexp.h"

struct PatternSet;

// Reads and compiles the lines of the file at `path`: LF or CRLF line ends, a UTF-8 byte order mark at the
// start skipped, blank lines skipped. Under `fixed` each line is a literal text; under `ignore_case` each is
// lowercased first (the texts searched are lowercased copies). Returns a new set for pattern_set_free, or
// null after reporting why: the file cannot be read or holds no pattern (on standard error), or a line does
// not compile (the engine's reason, then the line, its number and the file, on `report`). *status is then
// the exit status.
PatternSet *pattern_set_load(const char *path, int fixed, int ignore_case, FILE *report, int *status);

void pattern_set_free(PatternSet *set);

// Searches the zero-terminated `text` for every line of the set. Returns 1 when one matches, and then
// pattern_set_match gives which line and where; 0 when none does.
int pattern_set_search(PatternSet *set, const char *text, RegexpBounds bounds);

// The result of the last search that returned 1: the line's number in the file (from 1, blank lines
// counted) and the match, as pointers into the text that was searched.
struct PatternSetMatch {
    int32_t line;
    const char *start;
    const char *end;
};
PatternSetMatch pattern_set_match(const PatternSet *set);

// The lines of the set in file order, blank lines left out, each with its number and its text as the file
// gives it (not lowercased under -i); the text lives as long as the set.
struct PatternSetLine {
    int32_t line;
    const char *text;
};
size_t pattern_set_line_count(const PatternSet *set);
PatternSetLine pattern_set_line(const PatternSet *set, size_t index);

#endif
