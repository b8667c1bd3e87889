// Case folding as data: lowercasing a text with a RegexpFolding (regfoldtext, also the pattern's folding in
// regcompilefolded), the folding's check, and the scans that find a lowercased literal in a stored text
// (regex/folding.h): FoldedFinder by one anchor byte and its folded sources, PairFinder by two bytes of
// the literal at their distance, each in either case, checked together a block at a time.
//
// The block scans (two bytes at once, and a set of up to 16 bytes, ByteSet, for the bytes that can begin
// a match) read the text in aligned blocks of 16 bytes with SSE2, or of 32 with AVX2 where the processor
// has it (asked once, before main; the AVX2 code is compiled for that target alone), so that they never
// read past the block that holds the terminator and never cross into a page the text does not touch; the
// bytes of that block beyond the terminator are read but ignored (hence neither address nor thread sanitizing
// there: another thread may be writing the bytes that follow the text).
// Builds without SSE2 (32-bit Windows) scan a byte at a time, with the same results.
#include "regex/folding.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
// AVX2 is compiled in beside SSE2 and chosen at run time, where the processor has it.
#if defined(__GNUC__) || defined(__clang__)
#define HIVEHOUND_SCAN_AVX2 1
#define AVX2_TARGET __attribute__((target("avx2")))
#include <immintrin.h>
#endif
#endif

namespace {

unsigned char lead_of(unsigned code) { return static_cast<unsigned char>(0xC0 | code >> 6); }
unsigned char continuation_of(unsigned code) { return static_cast<unsigned char>(0x80 | (code & 0x3F)); }

// How often a byte starts nothing in registry texts: the lower, the better an anchor. Letters of words
// and the separators of paths and versions are common; everything else counts as rare.
int commonness(unsigned char byte) {
    static const char COMMON[] = "eaoinrtslcdmuphgfwbyv.\\ -_0123456789";
    const char *at = std::strchr(COMMON, byte);
    return byte != 0 && at != nullptr ? static_cast<int>(sizeof COMMON - (at - COMMON)) : 0;
}

}  // namespace

namespace {

// Whether the literal is at `at`. The terminator ORed with a mask (0x20 only on a letter) is no letter,
// so the compare stops inside the text.
inline bool pair_equal(const PairFinder &finder, const char *at) {
    const unsigned char *text = reinterpret_cast<const unsigned char *>(at);
    const unsigned char *literal = finder.literal;
    if (finder.mask == nullptr) {
        size_t k = 0;
        while (k < finder.length && text[k] == literal[k]) ++k;
        return k == finder.length;
    }
    size_t k = 0;
    while (k < finder.length && (text[k] | finder.mask[k]) == literal[k]) ++k;
    return k == finder.length;
}

}  // namespace

#if defined(__SSE2__)
#if defined(__clang__) || defined(__GNUC__)
#define NOT_ADDRESS_SANITIZED __attribute__((no_sanitize_address, no_sanitize_thread))
#else
#define NOT_ADDRESS_SANITIZED
#endif

namespace {

// Which of the 16 bytes of the aligned block at `block` are `ones`, `others` or zero, as bits.
NOT_ADDRESS_SANITIZED inline unsigned block_hits(const char *block, __m128i ones, __m128i others) {
    __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i *>(block));
    __m128i found = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, ones), _mm_cmpeq_epi8(bytes, others)),
                                 _mm_cmpeq_epi8(bytes, _mm_setzero_si128()));
    return static_cast<unsigned>(_mm_movemask_epi8(found));
}

}  // namespace

NOT_ADDRESS_SANITIZED const char *fold_scan_either(const char *at, unsigned char one, unsigned char other) {
    const __m128i ones = _mm_set1_epi8(static_cast<char>(one));
    const __m128i others = _mm_set1_epi8(static_cast<char>(other));
    uintptr_t offset = reinterpret_cast<uintptr_t>(at) & 15;
    const char *block = at - offset;
    unsigned mask = block_hits(block, ones, others) >> offset;
    if (mask != 0) return at + __builtin_ctz(mask);
    for (block += 16;; block += 16) {
        mask = block_hits(block, ones, others);
        if (mask != 0) return block + __builtin_ctz(mask);
    }
}

namespace {

NOT_ADDRESS_SANITIZED inline unsigned block_either(__m128i bytes, __m128i one, __m128i other) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(bytes, one), _mm_cmpeq_epi8(bytes, other))));
}

// Which of the 16 bytes of the aligned block at `block` are in the set or zero, as bits.
NOT_ADDRESS_SANITIZED inline unsigned set_hits(const ByteSet &set, const char *block) {
    __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i *>(block));
    __m128i found = _mm_cmpeq_epi8(bytes, _mm_setzero_si128());
    for (int k = 0; k < set.count; ++k) found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(set.text[k])));
    return static_cast<unsigned>(_mm_movemask_epi8(found));
}

}  // namespace

NOT_ADDRESS_SANITIZED const char *byte_set_scan_sse2(const ByteSet &set, const char *at) {
    uintptr_t offset = reinterpret_cast<uintptr_t>(at) & 15;
    const char *block = at - offset;
    unsigned mask = set_hits(set, block) & (~0u << offset);
    while (mask == 0) {
        block += 16;
        mask = set_hits(set, block);
    }
    return block + __builtin_ctz(mask);
}

// Each aligned block is read once: its first-byte hits are paired with the second-byte hits of the block
// and of the next one, which is read only when this block holds no terminator.
NOT_ADDRESS_SANITIZED const char *pair_find_sse2(const PairFinder &finder, const char *from, bool *first_met) {
    if (finder.second == 0) return pair_find_plain(finder, from, first_met);
    const __m128i first_one = _mm_load_si128(reinterpret_cast<const __m128i *>(finder.sought[0]));
    const __m128i first_other = _mm_load_si128(reinterpret_cast<const __m128i *>(finder.sought[1]));
    const __m128i second_one = _mm_load_si128(reinterpret_cast<const __m128i *>(finder.sought[2]));
    const __m128i second_other = _mm_load_si128(reinterpret_cast<const __m128i *>(finder.sought[3]));
    const __m128i zero = _mm_setzero_si128();
    uintptr_t offset = reinterpret_cast<uintptr_t>(from) & 15;
    const char *block = from - offset;
    __m128i bytes = _mm_load_si128(reinterpret_cast<const __m128i *>(block));
    unsigned firsts = block_either(bytes, first_one, first_other) & (~0u << offset);
    unsigned seconds = block_either(bytes, second_one, second_other);
    unsigned ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero))) & (~0u << offset);
    unsigned seen = 0;  // first bytes met so far, as any bits
    for (;;) {
        unsigned next_firsts = 0, next_seconds = 0, next_ends = 0;
        if (ends != 0) {
            firsts &= (1u << __builtin_ctz(ends)) - 1;
        } else {
            __m128i next = _mm_load_si128(reinterpret_cast<const __m128i *>(block + 16));
            next_firsts = block_either(next, first_one, first_other);
            next_seconds = block_either(next, second_one, second_other);
            next_ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(next, zero)));
        }
        seen |= firsts;
        for (unsigned pairs = firsts & ((seconds | next_seconds << 16) >> finder.second); pairs != 0;
             pairs &= pairs - 1) {
            const char *at = block + __builtin_ctz(pairs);
            if (pair_equal(finder, at)) return at;
        }
        if (ends != 0) {
            if (seen != 0) *first_met = true;
            return nullptr;
        }
        block += 16;
        firsts = next_firsts;
        seconds = next_seconds;
        ends = next_ends;
    }
}

#if defined(HIVEHOUND_SCAN_AVX2)
namespace {

AVX2_TARGET NOT_ADDRESS_SANITIZED inline uint32_t wide_either(__m256i bytes, __m256i one, __m256i other) {
    return static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(bytes, one), _mm256_cmpeq_epi8(bytes, other))));
}

AVX2_TARGET NOT_ADDRESS_SANITIZED inline uint32_t wide_zeros(__m256i bytes) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_setzero_si256())));
}

// pair_find_sse2 over aligned blocks of 32 bytes: a registry text of a few dozen bytes is one or two blocks.
// Written out a second time for the wider blocks, as a body shared through a template could not be compiled
// for AVX2 alone.
AVX2_TARGET NOT_ADDRESS_SANITIZED const char *pair_find_wide(const PairFinder &finder, const char *from,
                                                             bool *first_met) {
    if (finder.second == 0) return pair_find_plain(finder, from, first_met);
    const __m256i first_one = _mm256_set1_epi8(static_cast<char>(finder.sought[0][0]));
    const __m256i first_other = _mm256_set1_epi8(static_cast<char>(finder.sought[1][0]));
    const __m256i second_one = _mm256_set1_epi8(static_cast<char>(finder.sought[2][0]));
    const __m256i second_other = _mm256_set1_epi8(static_cast<char>(finder.sought[3][0]));
    uintptr_t offset = reinterpret_cast<uintptr_t>(from) & 31;
    const char *block = from - offset;
    __m256i bytes = _mm256_load_si256(reinterpret_cast<const __m256i *>(block));
    uint32_t firsts = wide_either(bytes, first_one, first_other) & (~uint32_t(0) << offset);
    uint32_t seconds = wide_either(bytes, second_one, second_other);
    uint32_t ends = wide_zeros(bytes) & (~uint32_t(0) << offset);
    uint32_t seen = 0;
    for (;;) {
        uint32_t next_firsts = 0, next_seconds = 0, next_ends = 0;
        if (ends != 0) {
            firsts &= (uint32_t(1) << __builtin_ctz(ends)) - 1;
        } else {
            __m256i next = _mm256_load_si256(reinterpret_cast<const __m256i *>(block + 32));
            next_firsts = wide_either(next, first_one, first_other);
            next_seconds = wide_either(next, second_one, second_other);
            next_ends = wide_zeros(next);
        }
        seen |= firsts;
        uint64_t later = (uint64_t(seconds) | uint64_t(next_seconds) << 32) >> finder.second;
        for (uint32_t pairs = firsts & static_cast<uint32_t>(later); pairs != 0; pairs &= pairs - 1) {
            const char *at = block + __builtin_ctz(pairs);
            if (pair_equal(finder, at)) return at;
        }
        if (ends != 0) {
            if (seen != 0) *first_met = true;
            return nullptr;
        }
        block += 32;
        firsts = next_firsts;
        seconds = next_seconds;
        ends = next_ends;
    }
}

// set_hits over 32 bytes.
AVX2_TARGET NOT_ADDRESS_SANITIZED inline uint32_t wide_set_hits(const ByteSet &set, const char *block) {
    __m256i bytes = _mm256_load_si256(reinterpret_cast<const __m256i *>(block));
    __m256i found = _mm256_cmpeq_epi8(bytes, _mm256_setzero_si256());
    for (int k = 0; k < set.count; ++k)
        found = _mm256_or_si256(found, _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(set.text[k])));
    return static_cast<uint32_t>(_mm256_movemask_epi8(found));
}

AVX2_TARGET NOT_ADDRESS_SANITIZED const char *byte_set_wide(const ByteSet &set, const char *at) {
    uintptr_t offset = reinterpret_cast<uintptr_t>(at) & 31;
    const char *block = at - offset;
    uint32_t mask = wide_set_hits(set, block) & (~uint32_t(0) << offset);
    while (mask == 0) {
        block += 32;
        mask = wide_set_hits(set, block);
    }
    return block + __builtin_ctz(mask);
}

// Asked once, before main: whether the processor and the system give AVX2. Read only from then on.
bool avx2_at_hand() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
const bool AVX2_AT_HAND = avx2_at_hand();

}  // namespace

bool pair_find_has_avx2() { return AVX2_AT_HAND; }

const char *pair_find_avx2(const PairFinder &finder, const char *from, bool *first_met) {
    return AVX2_AT_HAND ? pair_find_wide(finder, from, first_met) : pair_find_sse2(finder, from, first_met);
}

const char *byte_set_scan_avx2(const ByteSet &set, const char *at) {
    return AVX2_AT_HAND ? byte_set_wide(set, at) : byte_set_scan_sse2(set, at);
}
#endif
#endif

// Each form falls back to the one below it where the build lacks it.
#if !defined(HIVEHOUND_SCAN_AVX2)
bool pair_find_has_avx2() { return false; }

const char *pair_find_avx2(const PairFinder &finder, const char *from, bool *first_met) {
    return pair_find_sse2(finder, from, first_met);
}

const char *byte_set_scan_avx2(const ByteSet &set, const char *at) { return byte_set_scan_sse2(set, at); }
#endif

#if !defined(__SSE2__)
const char *pair_find_sse2(const PairFinder &finder, const char *from, bool *first_met) {
    return pair_find_plain(finder, from, first_met);
}

const char *byte_set_scan_sse2(const ByteSet &set, const char *at) { return byte_set_scan_plain(set, at); }

const char *fold_scan_either(const char *at, unsigned char one, unsigned char other) {
    while (*at != '\0' && static_cast<unsigned char>(*at) != one && static_cast<unsigned char>(*at) != other) ++at;
    return at;
}
#endif

const char *pair_find(const PairFinder &finder, const char *from, bool *first_met) {
    return pair_find_avx2(finder, from, first_met);
}

const char *byte_set_scan(const ByteSet &set, const char *at) { return byte_set_scan_avx2(set, at); }

const char *byte_set_scan_plain(const ByteSet &set, const char *at) { return at + std::strcspn(at, set.text); }

const char *pair_find_plain(const PairFinder &finder, const char *from, bool *first_met) {
    unsigned char first = finder.literal[0];
    unsigned char first_mask = finder.mask != nullptr ? finder.mask[0] : 0;
    for (const char *at = from; *at != '\0'; ++at) {
        if ((static_cast<unsigned char>(*at) | first_mask) != first) continue;
        *first_met = true;
        if (pair_equal(finder, at)) return at;
    }
    return nullptr;
}

void pair_finder_make(PairFinder *finder, const char *literal, const unsigned char *mask) {
    finder->literal = reinterpret_cast<const unsigned char *>(literal);
    finder->mask = mask;
    finder->length = std::strlen(literal);
    finder->second = 0;
    // A byte sought in both cases is as common as its small letter.
    int best = 0;
    for (size_t at = 1; at < finder->length && at < 16; ++at) {
        unsigned char byte = finder->literal[at];
        int common = commonness(mask != nullptr ? static_cast<unsigned char>(byte | mask[at]) : byte);
        // On a tie the farther byte: a pair that far apart is met by chance less often.
        if (finder->second == 0 || common <= best) {
            finder->second = at;
            best = common;
        }
    }
    const unsigned char forms[4] = {
        finder->literal[0], static_cast<unsigned char>(finder->literal[0] ^ (mask != nullptr ? mask[0] : 0)),
        finder->literal[finder->second],
        static_cast<unsigned char>(finder->literal[finder->second] ^ (mask != nullptr ? mask[finder->second] : 0))};
    for (int k = 0; k < 4; ++k) std::memset(finder->sought[k], forms[k], sizeof finder->sought[k]);
}

namespace {

// The first byte at `at` or later that can fold to the finder's anchor, or null at the terminator.
const char *next_source(const FoldedFinder &finder, const char *at) {
    if (finder.source_count == 1) return std::strchr(at, finder.first_source);
    if (finder.source_count == 2) {
        const char *found = fold_scan_either(at, finder.first_source, finder.second_source);
        return *found != '\0' ? found : nullptr;
    }
    for (; *at != '\0'; ++at)
        if (finder.sources[static_cast<unsigned char>(*at)]) return at;
    return nullptr;
}

}  // namespace

bool regfoldingcheck(const RegexpFolding *folding) {
    if (folding == nullptr || folding->single[0] != 0) return false;
    for (int byte = 1; byte < 256; ++byte)
        if (folding->single[byte] == 0) return false;
    if (!folding->two_byte_letters) return true;
    for (unsigned code = 0x80; code < 0x800; ++code)
        if (folding->two_byte[code] < 0x80 || folding->two_byte[code] >= 0x800) return false;
    return true;
}

void regfoldtext(const RegexpFolding *folding, char *text) {
    unsigned char *at = reinterpret_cast<unsigned char *>(text);
    for (; *at != 0; ++at) {
        if (folding->two_byte_letters && fold_lead_byte(at[0]) && fold_continuation_byte(at[1])) {
            unsigned small = fold_pair(folding, at[0], at[1]);
            at[0] = lead_of(small);
            at[1] = continuation_of(small);
            ++at;
        } else {
            at[0] = folding->single[at[0]];
        }
    }
}

void fold_sources(const RegexpFolding *folding, unsigned char byte, bool sources[256]) {
    if (folding == nullptr) {
        for (int stored = 0; stored < 256; ++stored) sources[stored] = stored == byte;
        return;
    }
    for (int stored = 0; stored < 256; ++stored) sources[stored] = folding->single[stored] == byte;
    if (!folding->two_byte_letters) return;
    for (unsigned code = 0x80; code < 0x800; ++code) {
        unsigned small = folding->two_byte[code];
        if (lead_of(small) == byte) sources[lead_of(code)] = true;
        if (continuation_of(small) == byte) sources[continuation_of(code)] = true;
    }
}

void fold_finder_make(FoldedFinder *finder, const RegexpFolding *folding, const char *literal, bool first_anchor) {
    finder->literal = reinterpret_cast<const unsigned char *>(literal);
    finder->length = std::strlen(literal);
    finder->anchor = 0;
    int best_count = 257;
    int best_commonness = 0;
    bool sources[256];
    // The anchor is chosen among the first bytes only, so that a long literal costs no more than a short one.
    constexpr size_t ANCHOR_CHOICES = 16;
    for (size_t at = 0; at < finder->length && at < (first_anchor ? 1 : ANCHOR_CHOICES); ++at) {
        unsigned char byte = finder->literal[at];
        if (folding == nullptr) {
            // Every byte is its own one source: only the commonness decides, and the plain search (which
            // makes a plan for each record it meets) pays for one table at the end.
            if (at == 0 || commonness(byte) < best_commonness) {
                best_count = 1;
                best_commonness = commonness(byte);
                finder->anchor = at;
            }
            continue;
        }
        fold_sources(folding, byte, sources);
        int count = 0;
        for (bool source : sources) count += source;
        if (count < best_count || (count == best_count && commonness(byte) < best_commonness)) {
            best_count = count;
            best_commonness = commonness(byte);
            finder->anchor = at;
            std::memcpy(finder->sources, sources, sizeof sources);
        }
    }
    if (folding == nullptr) {
        // The table stays unread: one source is scanned for with the library's strchr.
        finder->source_count = finder->length != 0 ? 1 : 0;
        finder->first_source = finder->length != 0 ? finder->literal[finder->anchor] : 0;
        finder->second_source = 0;
        return;
    }
    if (finder->length == 0) std::memset(finder->sources, 0, sizeof finder->sources);
    finder->source_count = 0;
    finder->first_source = finder->second_source = 0;
    for (int stored = 1; stored < 256; ++stored) {
        if (!finder->sources[stored]) continue;
        if (finder->source_count == 0) finder->first_source = static_cast<unsigned char>(stored);
        if (finder->source_count == 1) finder->second_source = static_cast<unsigned char>(stored);
        ++finder->source_count;
    }
}

const char *fold_find(const FoldedFinder &finder, const RegexpFolding *folding, const char *begin, const char *from,
                      bool *anchor_met) {
    if (finder.length == 0) return from;
    // The anchor lies that many bytes into every occurrence, so the text must reach that far.
    for (size_t k = 0; k < finder.anchor; ++k)
        if (from[k] == '\0') return nullptr;
    for (const char *scan = from + finder.anchor;;) {
        const char *hit = next_source(finder, scan);
        if (hit == nullptr) return nullptr;
        if (anchor_met != nullptr) *anchor_met = true;
        const char *start = hit - finder.anchor;
        if (folding == nullptr ? std::strncmp(start, reinterpret_cast<const char *>(finder.literal), finder.length) == 0
                               : folded_run_length(folding, begin, start, finder.literal) != 0)
            return start;
        scan = hit + 1;
    }
}
