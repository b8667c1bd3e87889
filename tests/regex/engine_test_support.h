// Helpers shared by the engine's unit tests: capturing what `regreport` prints, reading a compiled program
// as bytes, and turning match slots into offsets that a table can state.
#ifndef HIVEHOUND_TESTS_REGEX_ENGINE_TEST_SUPPORT_H
#define HIVEHOUND_TESTS_REGEX_ENGINE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "regex/program.h"
#include "regex/regexp.h"

namespace engine_test {

// Runs `action` and returns everything it printed on standard output (the engine's error lines).
template <typename Action>
std::string printed_by(Action action) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

inline std::string report_line(const std::string &message) {
    return "Regular expression error: " + message + "\n";
}

// The program of the record compiled last, as the emitting pass wrote it.
inline std::vector<unsigned char> program_bytes(const regexp *record) {
    const unsigned char *code = regexp_code(record);
    return std::vector<unsigned char>(code, code + reglastcompilesizes().written);
}

inline std::vector<unsigned char> bytes_of(std::initializer_list<int> values) {
    std::vector<unsigned char> bytes;
    for (int value : values) bytes.push_back(static_cast<unsigned char>(value));
    return bytes;
}

inline std::string hex(const std::vector<unsigned char> &bytes) {
    std::string out;
    char cell[4];
    for (unsigned char byte : bytes) {
        std::snprintf(cell, sizeof cell, "%02X ", byte);
        out += cell;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// A slot as offsets into `text`; {-1, -1} when the slot is null.
struct Span {
    long start;
    long end;
    bool operator==(const Span &other) const { return start == other.start && end == other.end; }
};
constexpr Span NO_SPAN{-1, -1};

inline Span slot_span(const regexp *record, int slot, const char *text) {
    if (record->group_start[slot] == nullptr || record->group_end[slot] == nullptr) return NO_SPAN;
    return Span{record->group_start[slot] - text, record->group_end[slot] - text};
}

inline std::ostream &operator<<(std::ostream &out, const Span &span) {
    return out << "(" << span.start << "," << span.end << ")";
}

// A fixed-seed xorshift source for the generated-pattern tests: the same sequence on every platform.
struct RandomSource {
    uint64_t state;
    unsigned next(unsigned bound) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<unsigned>(state % bound);
    }
};

}  // namespace engine_test

#endif
