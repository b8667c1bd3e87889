// The matcher's second walk, for the searches that the recursive walk of regex/match.cpp hands over: what
// the two share. Nothing here is for callers of the engine.
#ifndef HIVEHOUND_REGEX_BOUNDED_WALK_H
#define HIVEHOUND_REGEX_BOUNDED_WALK_H

#include <cstddef>

#include "regex/regexp.h"

// One search in the bounded walk, of a program that bounded_trusts(). The caller fills the first six
// fields and calls bounded_start once per search, then bounded_attempt for this and every later start
// position of the same search.
struct BoundedSearch {
    regexp *pattern;
    const char *text;        // the whole searched text: NODE_LINE_START holds at its start
    size_t length;           // strlen(text)
    bool plain;              // no speed-ups: the walk as the rules define it, node by node
    RegexpBounds bounds;     // where a match may end (regsearchwithin); REGEXP_ANYWHERE for regsearch
    const RegexpFolding *folding;  // the text is read lowercased through it; null: as it is
    long steps;              // work done: node visits, and bytes that repeats scan and mark
    bool stopped;            // memory could not be had; "out of memory" was printed
};

// Whether the bounded walk may remember failures in this program: the nodes lie end to end up to the
// one NODE_END, every kind is known, every link lands on a node of the program, every repeat has a one-byte
// operand. No walk of such a program can meet damage and print a message, so a walk from a node at a
// position fails or succeeds whatever came before it. Worked out once per record and kept.
bool bounded_trusts(regexp *pattern);

// The most work a search of this record over a text of `length` bytes can take in the bounded walk, from
// its first attempt on, in the units of BoundedSearch::steps. A trusted program only.
long bounded_step_bound(regexp *pattern, size_t length);

// Prepares the memo (sized by the program and the text) and the walk's stack for a new search. False,
// with "out of memory" printed and `stopped` set, when the memory cannot be had (or the text has 4 GiB).
bool bounded_start(BoundedSearch *search);

// One attempt at text offset `start`: 1 with the end of the match in *end and slots 1 to 9 written as the
// recursive walk writes them, or 0. Slot 0 is the caller's.
int bounded_attempt(BoundedSearch *search, size_t start, size_t *end);

// Whether a match may end before `end_byte` (the searched text's byte there, as the search compares it)
// under `bounds`.
inline bool regendwithin(RegexpBounds bounds, unsigned char end_byte) {
    return bounds == REGEXP_ANYWHERE || end_byte == 0 || (bounds == REGEXP_WORD && !regwordbyte(end_byte));
}

// The matcher's reporter for messages met inside a search (regex/match.cpp): prints the message and
// turns the speed-ups off for the rest of the search.
void walk_report(const char *message);

#endif
