// Replacement expansion: every template rule, the capacity (never a byte past it, and a result that tells
// the caller how much room the whole expansion needs), and the three errors with what each leaves behind.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine_test_support.h"

namespace {

using engine_test::printed_by;
using engine_test::report_line;

// Searches `text` (which must stay alive) with `pattern`; the match must be found.
regexp *search(const char *pattern, const char *text) {
    regexp *record = regcompile(pattern);
    EXPECT_NE(record, nullptr) << pattern;
    if (record != nullptr) {
        EXPECT_EQ(regsearch(record, text), 1) << pattern << " on " << text;
    }
    return record;
}

// Expands into a roomy buffer and checks that the result agrees with the text written.
std::string expand(const regexp *record, const char *template_text) {
    char destination[256];
    long needed = regsub(record, template_text, destination, sizeof destination);
    EXPECT_GE(needed, 0) << template_text;
    if (needed < 0) return "<error>";
    EXPECT_EQ(size_t(needed), std::strlen(destination)) << template_text;
    return destination;
}

TEST(RegexSubstitute, EveryTemplateRuleAfterAMatchOfBcInAbcd) {
    static const char text[] = "abcd";
    regexp *record = search("bc", text);
    ASSERT_NE(record, nullptr);
    struct {
        const char *template_text;
        const char *expansion;
    } cases[] = {
        {"", ""},
        {"[&]", "[bc]"},
        {"\\0\\0", "bcbc"},
        {"\\&", "&"},
        {"\\\\&", "\\bc"},
        {"a\\", "a\\"},
        {"\\x", "\\x"},
        {"\\n", "\\n"},
        {"\\", "\\"},
        {"\\\\", "\\"},
        {"&&", "bcbc"},
        {"\\1[\\9]", "[]"},
        {"100%", "100%"},
        {"\xe9&\xe9", "\xe9" "bc\xe9"},
    };
    for (const auto &c : cases) EXPECT_EQ(expand(record, c.template_text), c.expansion) << c.template_text;
    std::free(record);
}

TEST(RegexSubstitute, GroupReferencesTakeOneDigitAndMissingGroupsGiveNothing) {
    static const char text[] = "abcd";
    regexp *record = search("(b)(c)", text);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(expand(record, "\\2\\1"), "cb");
    EXPECT_EQ(expand(record, "[\\3]"), "[]");
    EXPECT_EQ(expand(record, "\\10"), "b0");
    EXPECT_EQ(expand(record, "<\\0>"), "<bc>");
    std::free(record);

    static const char other[] = "b";
    record = search("(x)|(b)", other);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(expand(record, "\\1-\\2"), "-b");
    std::free(record);
}

TEST(RegexSubstitute, AnEmptyMatchExpandsToNothing) {
    static const char text[] = "abc";
    regexp *record = search("$", text);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(expand(record, "<&>"), "<>");
    std::free(record);
}

TEST(RegexSubstitute, SpansComeFromTheTextAsItIsAtExpansion) {
    // The caller searches a lowercased copy, then puts the original letters back in the same place.
    char text[] = "xABCDy";
    char searched[sizeof text];
    std::memcpy(searched, text, sizeof text);
    for (char *c = searched; *c != '\0'; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    regexp *record = search("b(c)", searched);
    ASSERT_NE(record, nullptr);
    std::memcpy(searched, text, sizeof text);
    EXPECT_EQ(expand(record, "&/\\1"), "BC/C");
    std::free(record);
}

TEST(RegexSubstitute, NeverWritesPastTheCapacityAndSaysHowMuchIsNeeded) {
    static const char text[] = "abcd";
    regexp *record = search("b(c)", text);
    ASSERT_NE(record, nullptr);
    const char *template_text = "[&\\1]";  // expands to "[bcc]", 5 bytes
    for (size_t capacity = 0; capacity <= 8; ++capacity) {
        SCOPED_TRACE(capacity);
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        long needed = regsub(record, template_text, buffer, capacity);
        EXPECT_EQ(needed, 5);
        for (size_t at = capacity; at < sizeof buffer; ++at) ASSERT_EQ(buffer[at], '#') << "byte " << at;
        if (capacity > 0) {
            // What fits is there, terminated, so a caller that ignores the result still has a text.
            EXPECT_EQ(std::string(buffer), std::string("[bcc]").substr(0, capacity - 1));
        }
    }
    // The caller's retry with the room it was told it needs.
    char small[2];
    long needed = regsub(record, template_text, small, sizeof small);
    std::string room(size_t(needed) + 1, '#');
    EXPECT_EQ(regsub(record, template_text, &room[0], room.size()), needed);
    EXPECT_STREQ(room.c_str(), "[bcc]");
    std::free(record);
}

TEST(RegexSubstitute, BadArgumentsAndADamagedRecordLeaveTheDestinationUntouched) {
    static const char text[] = "abcd";
    regexp *record = search("bc", text);
    ASSERT_NE(record, nullptr);
    char destination[8] = "keep";
    long result = 0;
    EXPECT_EQ(printed_by([&] { result = regsub(nullptr, "&", destination, sizeof destination); }),
              report_line("NULL parm to regsub"));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed_by([&] { result = regsub(record, nullptr, destination, sizeof destination); }),
              report_line("NULL parm to regsub"));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(printed_by([&] { result = regsub(record, "&", nullptr, sizeof destination); }),
              report_line("NULL parm to regsub"));
    EXPECT_EQ(result, -1);
    regexp_code(record)[0] = 0;
    EXPECT_EQ(printed_by([&] { result = regsub(record, "&", destination, sizeof destination); }),
              report_line("damaged regexp fed to regsub"));
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(destination, "keep");
    std::free(record);
}

TEST(RegexSubstitute, ASpanCutShortAfterTheSearchStopsTheExpansionThere) {
    char text[] = "abcde";
    regexp *record = search("bcd", text);
    ASSERT_NE(record, nullptr);
    text[2] = '\0';  // the match now holds "b", a zero byte, "d"
    char destination[16];
    std::memset(destination, '#', sizeof destination);
    long result = 0;
    EXPECT_EQ(printed_by([&] { result = regsub(record, "x&y", destination, sizeof destination); }),
              report_line("damaged match string"));
    EXPECT_EQ(result, -1);
    EXPECT_STREQ(destination, "xb");
    std::free(record);
}

TEST(RegexSubstitute, AFreshRecordExpandsReferencesToNothing) {
    regexp *record = regcompile("(a)");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(expand(record, "<&\\1>"), "<>");
    std::free(record);
}

}  // namespace
