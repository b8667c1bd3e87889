// The first stage of reading a .reg file: block scans that find its structure, for the grammar
// (reg_grammar.h) to read.
//
// Each scan works on the file's own code units (bytes of a single-byte or UTF-8 file, 16-bit units of a
// UTF-16LE one) and has two forms that give the same results: a scalar loop, and on a compiler that offers
// SSE2 (__SSE2__: every x86-64 build, not every 32-bit one) a loop over 16-byte blocks, 16 bytes or 8 units
// at a time. The scans:
//  - reg_scan_line_feed: the next line feed (the unit 0x0A), what splits a file into lines;
//  - reg_scan_hex_triples: how many "xx," triples (two hex digits and a comma) follow, what a hex list is
//    made of nearly everywhere, so the grammar checks its bulk a block at a time;
//  - reg_scan_zero_unit: whether a text holds a zero unit, which no key name may;
//  - reg_scan_quote_or_backslash: the next '"' or '\\', where a quoted name or text may end or hold an escape.
// The grammar's decoder of 16-bit text copies runs of ASCII units a block at a time too
// (reg_copy_plain_ascii, reg_grammar.h).
// The scalar forms are public too, for the tests that hold the two forms to the same results.
// Cost: O(units scanned); no scan reads past the end it is given.
#ifndef HIVEHOUND_FORMAT_REG_SCAN_H
#define HIVEHOUND_FORMAT_REG_SCAN_H

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstdint>

// The value of each hex digit among the first 128 code points, -1 for every other one.
struct RegHexDigits {
    int8_t value[128];
    constexpr RegHexDigits() : value() {
        for (int c = 0; c < 128; ++c) {
            value[c] = static_cast<int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                  : -1);
        }
    }
};
constexpr RegHexDigits REG_HEX_DIGITS;

template <typename Unit>
inline int reg_hex_digit(Unit c) {
    return static_cast<uint32_t>(c) < 128 ? REG_HEX_DIGITS.value[static_cast<uint32_t>(c)] : -1;
}

template <typename Unit>
inline const Unit *reg_scan_line_feed_scalar(const Unit *at, const Unit *end) {
    while (at < end && *at != '\n') ++at;
    return at;
}

template <typename Unit>
inline size_t reg_scan_hex_triples_scalar(const Unit *at, const Unit *end) {
    size_t triples = 0;
    while (end - at >= 3 && (reg_hex_digit(at[0]) | reg_hex_digit(at[1])) >= 0 && at[2] == ',') {
        ++triples;
        at += 3;
    }
    return triples;
}

template <typename Unit>
inline bool reg_scan_zero_unit_scalar(const Unit *at, const Unit *end) {
    for (; at < end; ++at) {
        if (*at == 0) return true;
    }
    return false;
}

template <typename Unit>
inline const Unit *reg_scan_quote_or_backslash_scalar(const Unit *at, const Unit *end) {
    while (at < end && *at != '"' && *at != '\\') ++at;
    return at;
}

#if defined(__SSE2__)
template <typename Unit>
struct RegLanes;

template <>
struct RegLanes<uint8_t> {
    static constexpr size_t COUNT = 16;
    static __m128i splat(int c) { return _mm_set1_epi8(static_cast<char>(c)); }
    static __m128i equal(__m128i a, __m128i b) { return _mm_cmpeq_epi8(a, b); }
    static __m128i at_most(__m128i a, int limit) {
        return _mm_cmpeq_epi8(_mm_subs_epu8(a, splat(limit)), _mm_setzero_si128());
    }
    static __m128i minus(__m128i a, int c) { return _mm_sub_epi8(a, splat(c)); }
};

template <>
struct RegLanes<uint16_t> {
    static constexpr size_t COUNT = 8;
    static __m128i splat(int c) { return _mm_set1_epi16(static_cast<short>(c)); }
    static __m128i equal(__m128i a, __m128i b) { return _mm_cmpeq_epi16(a, b); }
    static __m128i at_most(__m128i a, int limit) {
        return _mm_cmpeq_epi16(_mm_subs_epu16(a, splat(limit)), _mm_setzero_si128());
    }
    static __m128i minus(__m128i a, int c) { return _mm_sub_epi16(a, splat(c)); }
};

template <typename Unit>
inline __m128i reg_load_lanes(const Unit *at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
}

// All-ones lanes where a triple's comma stands, in block 0, 1 or 2 of the three that hold 3 * COUNT units.
template <typename Unit>
inline __m128i reg_comma_lanes(int block) {
    alignas(16) Unit lanes[RegLanes<Unit>::COUNT];
    for (size_t i = 0; i < RegLanes<Unit>::COUNT; ++i)
        lanes[i] = (block * RegLanes<Unit>::COUNT + i) % 3 == 2 ? Unit(~Unit(0)) : Unit(0);
    return _mm_load_si128(reinterpret_cast<const __m128i *>(lanes));
}

// All-ones lanes where the unit is a hex digit.
template <typename Unit>
inline __m128i reg_hex_digit_lanes(__m128i units) {
    using L = RegLanes<Unit>;
    const __m128i decimal = L::at_most(L::minus(units, '0'), 9);
    const __m128i letter = L::at_most(L::minus(_mm_or_si128(units, L::splat(0x20)), 'a'), 5);
    return _mm_or_si128(decimal, letter);
}
#endif

// The next line feed in [at, end), or end.
template <typename Unit>
inline const Unit *reg_scan_line_feed(const Unit *at, const Unit *end) {
#if defined(__SSE2__)
    using L = RegLanes<Unit>;
    const __m128i feed = L::splat('\n');
    // Four blocks a step while no line feed is near, which is most of a long line; the step that meets one
    // finds it in the four blocks' masks. Then block by block.
    for (; static_cast<size_t>(end - at) >= 4 * L::COUNT; at += 4 * L::COUNT) {
        const __m128i a = L::equal(reg_load_lanes(at), feed);
        const __m128i b = L::equal(reg_load_lanes(at + L::COUNT), feed);
        const __m128i c = L::equal(reg_load_lanes(at + 2 * L::COUNT), feed);
        const __m128i d = L::equal(reg_load_lanes(at + 3 * L::COUNT), feed);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)))) {
            const uint64_t found = static_cast<uint64_t>(_mm_movemask_epi8(a)) |
                                   static_cast<uint64_t>(_mm_movemask_epi8(b)) << 16 |
                                   static_cast<uint64_t>(_mm_movemask_epi8(c)) << 32 |
                                   static_cast<uint64_t>(_mm_movemask_epi8(d)) << 48;
            return at + static_cast<unsigned>(__builtin_ctzll(found)) / sizeof(Unit);
        }
    }
    for (; static_cast<size_t>(end - at) >= L::COUNT; at += L::COUNT) {
        const int found = _mm_movemask_epi8(L::equal(reg_load_lanes(at), feed));
        if (found) return at + static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(found))) / sizeof(Unit);
    }
#endif
    return reg_scan_line_feed_scalar(at, end);
}

// The number of "xx," triples that begin at `at`.
template <typename Unit>
inline size_t reg_scan_hex_triples(const Unit *at, const Unit *end) {
    size_t triples = 0;
#if defined(__SSE2__)
    using L = RegLanes<Unit>;
    static const __m128i commas[3] = {reg_comma_lanes<Unit>(0), reg_comma_lanes<Unit>(1), reg_comma_lanes<Unit>(2)};
    const __m128i comma = L::splat(',');
    while (static_cast<size_t>(end - at) >= 3 * L::COUNT) {
        __m128i good = _mm_set1_epi8(-1);
        for (int block = 0; block < 3; ++block) {
            const __m128i units = reg_load_lanes(at + block * L::COUNT);
            const __m128i wanted = _mm_or_si128(_mm_and_si128(commas[block], L::equal(units, comma)),
                                                _mm_andnot_si128(commas[block], reg_hex_digit_lanes<Unit>(units)));
            good = _mm_and_si128(good, wanted);
        }
        if (_mm_movemask_epi8(good) != 0xFFFF) break;
        triples += L::COUNT;
        at += 3 * L::COUNT;
    }
#endif
    return triples + reg_scan_hex_triples_scalar(at, end);
}

// The next '"' or backslash in [at, end), or end.
template <typename Unit>
inline const Unit *reg_scan_quote_or_backslash(const Unit *at, const Unit *end) {
#if defined(__SSE2__)
    using L = RegLanes<Unit>;
    const __m128i quote = L::splat('"'), backslash = L::splat('\\');
    for (; static_cast<size_t>(end - at) >= L::COUNT; at += L::COUNT) {
        const __m128i units = reg_load_lanes(at);
        const int found = _mm_movemask_epi8(_mm_or_si128(L::equal(units, quote), L::equal(units, backslash)));
        if (found) return at + static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(found))) / sizeof(Unit);
    }
#endif
    return reg_scan_quote_or_backslash_scalar(at, end);
}

// True when [at, end) holds a zero unit.
template <typename Unit>
inline bool reg_scan_zero_unit(const Unit *at, const Unit *end) {
#if defined(__SSE2__)
    using L = RegLanes<Unit>;
    for (; static_cast<size_t>(end - at) >= L::COUNT; at += L::COUNT) {
        if (_mm_movemask_epi8(L::equal(reg_load_lanes(at), _mm_setzero_si128())) != 0) return true;
    }
#endif
    return reg_scan_zero_unit_scalar(at, end);
}

#endif
