// Case folding inside the matcher: how the two walks and the search's scans read a text as if it had been
// lowercased by a RegexpFolding, without a copy of it. Nothing here is for callers of the engine.
//
// A folded byte depends on the stored byte and at most one byte on either side (regex/regexp.h), so every
// reader takes the text's start along with the position. The scans look for a literal of the (lowercased)
// program in a stored text: a FoldedFinder knows which stored bytes can fold to one byte of the literal,
// its anchor, scans for those (two of them at once with SSE2, which covers every ASCII letter) and checks
// each candidate with folded reads. A PairFinder serves a literal whose bytes fold as ASCII's do, and a
// case-sensitive one: it scans for two of its bytes at once.
#ifndef HIVEHOUND_REGEX_FOLDING_H
#define HIVEHOUND_REGEX_FOLDING_H

#include <cstddef>
#include <cstdint>

#include "regex/regexp.h"

inline bool fold_lead_byte(unsigned char byte) { return byte >= 0xC2 && byte <= 0xDF; }
inline bool fold_continuation_byte(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

inline unsigned fold_pair(const RegexpFolding *folding, unsigned char lead, unsigned char continuation) {
    return folding->two_byte[(lead & 0x1Fu) << 6 | (continuation & 0x3Fu)];
}

// The byte at `at` of the text that begins at `begin`, as regfoldtext leaves it.
inline unsigned char folded_at(const RegexpFolding *folding, const unsigned char *begin, const unsigned char *at) {
    unsigned char byte = *at;
    if (byte < 0x80 || !folding->two_byte_letters) return folding->single[byte];
    if (fold_lead_byte(byte) && fold_continuation_byte(at[1]))
        return static_cast<unsigned char>(0xC0 | fold_pair(folding, byte, at[1]) >> 6);
    if (fold_continuation_byte(byte) && at > begin && fold_lead_byte(at[-1]))
        return static_cast<unsigned char>(0x80 | (fold_pair(folding, at[-1], byte) & 0x3F));
    return folding->single[byte];
}

inline unsigned char folded_at(const RegexpFolding *folding, const char *begin, const char *at) {
    return folded_at(folding, reinterpret_cast<const unsigned char *>(begin), reinterpret_cast<const unsigned char *>(at));
}

// The length of `run` (zero-terminated, lowercased) when the text at `at` folds to it, else 0.
inline size_t folded_run_length(const RegexpFolding *folding, const char *begin, const char *at, const unsigned char *run) {
    size_t length = 0;
    // The terminator folds to 0, which no byte of the run is, so this stops inside the text.
    while (run[length] != 0 && run[length] == folded_at(folding, begin, at + length)) ++length;
    return run[length] == 0 ? length : 0;
}

// The first byte at `at` or later that is `one`, `other` or the terminator.
const char *fold_scan_either(const char *at, unsigned char one, unsigned char other);


// The stored bytes that can fold to `byte` somewhere, as 256 flags; `byte` alone for a null folding (the
// finders then look for the literal as it is).
void fold_sources(const RegexpFolding *folding, unsigned char byte, bool sources[256]);

// Finds a lowercased literal in stored texts. Made once per literal and folding (fold_finder_make); `literal`
// must stay alive with it.
struct FoldedFinder {
    const unsigned char *literal;
    size_t length;
    size_t anchor;          // the literal's byte that the scan looks for
    int source_count;       // how many stored bytes can fold to it (at most 256)
    unsigned char first_source, second_source;  // the first two of them
    bool sources[256];      // left unset without a folding (the one source is first_source)
};

// With `first_anchor` the anchor is the literal's first byte, else the one that fewest stored bytes fold to
// and that is least common in registry texts.
void fold_finder_make(FoldedFinder *finder, const RegexpFolding *folding, const char *literal,
                      bool first_anchor = false);

// The first position at `from` or later of the text that begins at `begin` where the text folds to the
// finder's literal, or null. Sets *anchor_met (when given) once the scan meets a byte that can fold to the
// anchor, whether or not the literal is there.
const char *fold_find(const FoldedFinder &finder, const RegexpFolding *folding, const char *begin, const char *from,
                      bool *anchor_met = nullptr);

// Finds a literal in stored texts where each stored byte, ORed with the literal's mask byte, must be the
// literal's byte: a mask of 0x20 on an ASCII letter accepts both of its cases, 0 (or no mask) the byte
// alone. The scan looks for a pair, the first byte and the rarest of the next 15 (`second` bytes on), in
// 16-byte blocks with SSE2, so that few positions but the literal's own are compared; without SSE2 it
// looks for the first byte alone, with the same results.
struct PairFinder {
    const unsigned char *literal;
    const unsigned char *mask;  // one byte per byte of the literal, or null for none
    size_t length;              // at least 1
    size_t second;              // 0 for a literal of one byte
    // The first byte in its two accepted forms, then the second byte's, each 16 times over: what the
    // block scan compares against.
    alignas(16) unsigned char sought[4][16];
};

// `literal` (zero-terminated, at least one byte) and `mask` (null, or one byte per byte) stay alive with it.
void pair_finder_make(PairFinder *finder, const char *literal, const unsigned char *mask);

// The first position at `from` or later where the literal is, or null. Sets *first_met (never clears it)
// when it returns null after meeting a byte that the literal's first byte accepts; after a find it may be
// set or not. It takes 32-byte blocks with AVX2 where the processor has it (asked once, before main), else
// 16-byte blocks with SSE2, else bytes one at a time. The three forms are public for the tests that hold
// them together; pair_find_sse2 and pair_find_avx2 fall back to the next form down where a build or a
// processor lacks theirs (pair_find_has_avx2 tells).
const char *pair_find(const PairFinder &finder, const char *from, bool *first_met);
const char *pair_find_avx2(const PairFinder &finder, const char *from, bool *first_met);
const char *pair_find_sse2(const PairFinder &finder, const char *from, bool *first_met);
const char *pair_find_plain(const PairFinder &finder, const char *from, bool *first_met);
bool pair_find_has_avx2();

// Up to 16 distinct bytes, none of them 0, sought together (the bytes that can begin a match).
struct ByteSet {
    int count;
    char text[17];  // the bytes, zero-terminated
};

// The first position at `at` or later that holds a byte of the set or the terminator: at + strcspn(at,
// set.text). In 32-byte blocks with AVX2 where the processor has it, else 16-byte blocks with SSE2, else
// the library's strcspn; the forms are public for the tests that hold them together, each falling back as
// pair_find_avx2 does.
const char *byte_set_scan(const ByteSet &set, const char *at);
const char *byte_set_scan_avx2(const ByteSet &set, const char *at);
const char *byte_set_scan_sse2(const ByteSet &set, const char *at);
const char *byte_set_scan_plain(const ByteSet &set, const char *at);

#endif
