// UTF-16LE to UTF-8: each kind of code unit at every place of an ASCII run, so that the conversion's
// eight-byte steps over ASCII meet it at each alignment, into a string that held something longer before.
#include <gtest/gtest.h>

#include <string>

#include "format/text_encoding.h"

namespace {

TEST(TextEncoding, EachKindOfUnitConvertsTheSameAtEveryPlaceOfAnAsciiRun) {
    const struct {
        const char *what;
        std::string utf16;
        std::string utf8;
    } cases[] = {
        {"ASCII", std::string("A\0", 2), "A"},
        {"a zero unit", std::string("\0\0", 2), std::string(1, '\0')},
        {"Latin-1", std::string("\xE9\0", 2), "\xC3\xA9"},
        {"a unit whose low byte is ASCII", std::string("A\x04", 2), "\xD1\x81"},
        {"a pair of surrogates", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},
        {"a lone high surrogate", std::string("\x3D\xD8", 2), "\xED\xA0\xBD"},
        {"a lone low surrogate", std::string("\x00\xDE", 2), "\xED\xB8\x80"},
    };
    for (const auto &c : cases) {
        for (size_t before = 0; before <= 9; ++before) {
            for (size_t after : {0, 1, 5}) {
                std::string utf16, utf8;
                for (size_t i = 0; i < before; ++i) utf16 += std::string("x\0", 2), utf8 += 'x';
                utf16 += c.utf16, utf8 += c.utf8;
                for (size_t i = 0; i < after; ++i) utf16 += std::string("y\0", 2), utf8 += 'y';
                std::string out(100, '#');
                utf16le_to_utf8_into(utf16, &out);
                EXPECT_EQ(out, utf8) << c.what << " after " << before;
                EXPECT_EQ(utf16le_utf8_length(utf16), utf8.size()) << c.what << " after " << before;
                EXPECT_EQ(utf16le_to_utf8(utf16 + "z"), utf8) << c.what << ": an odd last byte is left out";
            }
        }
    }
}

}  // namespace
