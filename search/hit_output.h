// The lines that the value search prints for a hit: the text line (in colour under --color) and the JSON
// object of --json, one per line.
#ifndef HIVEHOUND_SEARCH_HIT_OUTPUT_H
#define HIVEHOUND_SEARCH_HIT_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "search/search.h"
#include "search/value_text.h"

enum HitPlace { HIT_IN_DATA, HIT_IN_NAME, HIT_IN_KEY };

enum ChangeOutcome {
    OUTCOME_NONE,          // no change was proposed (search only, or a name hit)
    OUTCOME_CHANGED,
    OUTCOME_DECLINED,      // the answer was not y or a
    OUTCOME_FAILED,        // the write or its undo entry failed; `error` says why
    OUTCOME_DRY_RUN,       // --dry-run: shown, not written
    OUTCOME_NOT_REPLACED,  // a value of a type other than the texts: never changed
};

struct HitLine {
    HitPlace place;
    const char *path;       // the key path of the value's key; for a key hit, of the matching key's parent
    const char *name;       // the value's name, or the matching key's own name
    DWORD type;
    const ValueText *text;  // the value's data; null for a key hit
    size_t piece;           // which of the data's pieces matched, for a data hit
    size_t start, end;      // the match, in bytes of that piece, of the name or of the key's name
    const char *file;       // the file that holds the value, where the platform says; else null
    ChangeOutcome outcome;
    const ValueText *new_text;  // the new data, for a change proposed
    size_t replaced_matches;    // --global: the matches that the new data replace
    std::string error;          // why a change failed
    uint64_t ticket;            // of a change made: registry_change_ticket() right after it
    int32_t pattern_line;       // --patterns: the file's line that matched; 0 without it
    uint64_t modified;          // the last-write time of the value's key, or of the matching key; 0: none known
};

// Prints the text hit line; nothing under --json.
void hit_print_text(const HitLine *hit, SearchState *state);

// Prints the hit's JSON line; nothing without --json.
void hit_print_json(const HitLine *hit, SearchState *state);

// The start of every JSON line: "{" and the "source" member, which names the machine the line is about
// (SearchState::source), first, so that lines of several runs merged into one stream read well.
std::string hit_json_line_start(const SearchState *state);

#endif
