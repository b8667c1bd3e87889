// The engine's insides, shared by the compiler, the matcher and the expander: node kinds, shape flags, the
// size limit and the few accessors that read a node. Nothing here is for callers of the engine.
//
// A node is three bytes: its kind, then a 16-bit link (high byte first) that counts the distance to the kind
// byte of the node that follows in matching order (backwards for NODE_LOOP_BACK, forwards for all others,
// 0 for none), followed by an operand for the kinds that have one (a zero-terminated byte list for sets and
// literals, one whole node for the repeat kinds, a node chain for NODE_ALTERNATIVE).
#ifndef HIVEHOUND_REGEX_PROGRAM_H
#define HIVEHOUND_REGEX_PROGRAM_H

#include <cstddef>

#include "regex/regexp.h"

enum : unsigned char {
    NODE_END = 0,
    NODE_LINE_START = 1,
    NODE_LINE_END = 2,
    NODE_ANY_CHAR = 3,
    NODE_IN_SET = 4,
    NODE_NOT_IN_SET = 5,
    NODE_ALTERNATIVE = 6,
    NODE_LOOP_BACK = 7,
    NODE_LITERAL = 8,
    NODE_EMPTY = 9,
    NODE_REPEAT_STAR = 10,
    NODE_REPEAT_PLUS = 11,
    NODE_GROUP_OPEN = 20,   // + group number 1..9
    NODE_GROUP_CLOSE = 30,  // + group number 1..9
};

// What a parse routine knows about the construct it has just parsed; bits of one word.
enum : int {
    SHAPE_NONEMPTY = 1,        // never matches the empty string
    SHAPE_ONE_CHAR = 2,        // exactly one character, as one node fit to be a repeat's operand
    SHAPE_LEADING_REPEAT = 4,  // begins with a piece under * or ?, directly or through a leading group
};

constexpr int NODE_HEADER_BYTES = 3;

// Programs of this many bytes (magic byte included) or more are refused, so every link fits in 15 bits.
constexpr long CODE_SIZE_LIMIT = 32767;

inline unsigned char node_kind(const unsigned char *node) { return node[0]; }

inline unsigned node_link(const unsigned char *node) { return unsigned(node[1]) << 8 | node[2]; }

// The node's operand, or the first node of an alternative's chain: the bytes right after the header.
inline unsigned char *node_operand(unsigned char *node) { return node + NODE_HEADER_BYTES; }

// regfollow without the compiler's sizing-marker test: for finished programs only.
inline unsigned char *node_follower(unsigned char *node) {
    unsigned link = node_link(node);
    if (link == 0) return nullptr;
    return node_kind(node) == NODE_LOOP_BACK ? node - link : node + link;
}

// The code bytes of a record. The block extends past the declared one-byte array, so the bytes are
// reached through a pointer computed from the record's address rather than by indexing `code`.
inline unsigned char *regexp_code(regexp *pattern) {
    return reinterpret_cast<unsigned char *>(pattern) + offsetof(regexp, code);
}
inline const unsigned char *regexp_code(const regexp *pattern) {
    return reinterpret_cast<const unsigned char *>(pattern) + offsetof(regexp, code);
}

// How many times regcompile has been called. The matcher keeps what it derives from a program for the
// record it searched last, and this count tells it when that record may have been replaced.
extern unsigned long regex_compile_count;
inline unsigned long regcompilecount() { return regex_compile_count; }

// With `plain` set, every later search walks the program without the matcher's speed-ups, as a message
// makes it do for the rest of a search; for the tests that hold the speed-ups to the plain walk's results.
void regsetplainwalk(bool plain);

// Which walk later searches take, for the tests that hold the bounded walk to the recursive one:
// automatically the recursive walk first and the bounded walk past its handover point (what every caller
// gets), the recursive walk alone with the bounds it had before the bounded walk existed (it then stops a
// costly search with "recursion too deep" or "backtracking limit reached"), or the bounded walk from the
// first attempt on.
enum WalkChoice { WALK_AUTOMATIC, WALK_RECURSIVE, WALK_BOUNDED };
void regsetwalk(WalkChoice choice);

// The work the last search did (node visits, and the bytes its repeats scanned), and the most that any
// search of `pattern` over a text of `length` bytes can do in the automatic walk. A search that gives a
// program the memo cannot trust (a damaged one) to the guards is not held to the bound.
long reglastsearchsteps();
long regsearchstepbound(regexp *pattern, size_t length);

// The two byte counts of the last successful compile: what the sizing pass counted and what the emitting
// pass wrote. They are equal for every pattern; the tests hold the compiler to that.
struct CompileSizes {
    long counted;
    long written;
};
CompileSizes reglastcompilesizes();

#endif
