// --patterns lists: how a file's lines are read, and the set's answer (which line, which match) against the
// engine searching each line on its own in file order, for ordinary lines (whose prefilter must never pass
// over a pattern that matches) and for literal lines (whose matcher must find what the escaped literal
// finds), under every bound and with random patterns and texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>
#include <unistd.h>

#include "search/pattern_set.h"

namespace {

struct Expected {
    int32_t line;  // 0: no match
    size_t start, end;
};

std::string write_list(const std::string &contents) {
    // ctest runs each test in a process of its own, side by side: the process id keeps their files apart.
    static int made = 0;
    std::string path = testing::TempDir() + "pattern_set_" + std::to_string(getpid()) + "_" +
                       std::to_string(made++) + ".txt";
    FILE *file = fopen(path.c_str(), "wb");
    fwrite(contents.data(), 1, contents.size(), file);
    fclose(file);
    return path;
}

PatternSet *load(const std::string &contents, int fixed, int *status) {
    const std::string path = write_list(contents);
    return pattern_set_load(path.c_str(), fixed, 0, stderr, status);
}

std::string escaped(const std::string &literal) {
    std::string out;
    for (char c : literal) {
        if (std::string("^$.[()|?+*\\").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// The first line, in order, that the engine finds in `text` on its own, and its match. Under `fixed` each line
// is searched as its escaped pattern.
Expected reference(const std::vector<std::string> &lines, int fixed, const char *text, RegexpBounds bounds) {
    for (size_t index = 0; index < lines.size(); index++) {
        regexp *pattern = regcompile((fixed ? escaped(lines[index]) : lines[index]).c_str());
        if (!pattern) continue;
        const int found = regsearchwithin(pattern, text, bounds);
        Expected result{static_cast<int32_t>(index + 1), static_cast<size_t>(pattern->group_start[0] - text),
                        static_cast<size_t>(pattern->group_end[0] - text)};
        free(pattern);
        if (found) return result;
    }
    return Expected{0, 0, 0};
}

std::string joined(const std::vector<std::string> &lines) {
    std::string contents;
    for (const std::string &line : lines) contents += line + "\n";
    return contents;
}

void expect_as_reference(const std::vector<std::string> &lines, int fixed, const std::vector<std::string> &texts) {
    int status = -1;
    PatternSet *set = load(joined(lines), fixed, &status);
    ASSERT_NE(set, nullptr);
    for (const std::string &text : texts) {
        for (RegexpBounds bounds : {REGEXP_ANYWHERE, REGEXP_WORD, REGEXP_WHOLE}) {
            const Expected want = reference(lines, fixed, text.c_str(), bounds);
            const int found = pattern_set_search(set, text.c_str(), bounds);
            ASSERT_EQ(found, want.line != 0) << joined(lines) << " on \"" << text << "\", bounds " << bounds;
            if (!found) continue;
            const PatternSetMatch match = pattern_set_match(set);
            EXPECT_EQ(match.line, want.line) << text;
            EXPECT_EQ(static_cast<size_t>(match.start - text.c_str()), want.start) << text;
            EXPECT_EQ(static_cast<size_t>(match.end - text.c_str()), want.end) << text;
        }
    }
    pattern_set_free(set);
}

TEST(PatternSet, TheFirstLineInFileOrderGivesTheHitWithItsLeftmostMatch) {
    const std::vector<std::string> texts = {"C:\\Tools\\evil.exe", "the cat sat", "concat cat", "abcabc", "",
                                            "x", "Temp\\a.dll", "tmp", "aaaa", "abc d"};
    // Later lines that match further left do not win over an earlier line; short lines, long ones, lines
    // sharing their first four bytes, a line that is another's prefix.
    const std::vector<std::string> literals = {"evil.exe", "cat", "C:\\", "abc", "abca", "x", "Temp\\", "a", "ab"};
    expect_as_reference(literals, 1, texts);
    const std::vector<std::string> patterns = {"e[a-z]*l\\.exe$", "c(a|o)t", "^C:\\\\|zzz", "(ab)+c", "x|y",
                                               "[Tt]e?mp", "a*$", "ab|abc", ".", "^"};
    expect_as_reference(patterns, 0, texts);
}

TEST(PatternSet, RandomListsAnswerAsTheEngineLineByLine) {
    std::mt19937 random(20270102);
    const std::string pieces[] = {"a", "b", "ab", "ba", "aab", "(a|b)", "[ab]", ".", "a*", "b+", "(ab)*", "a?",
                                  "|", "^", "$", "bab", "(b|aa)+"};
    auto pick = [&](size_t count) { return static_cast<size_t>(random() % count); };
    for (int round = 0; round < 200; round++) {
        std::vector<std::string> patterns, literals, texts;
        for (int line = 0; line < 6; line++) {
            std::string pattern, literal;
            for (size_t piece = 0, count = 1 + pick(4); piece < count; piece++) pattern += pieces[pick(17)];
            for (size_t byte = 0, count = 1 + pick(5); byte < count; byte++) literal += "ab "[pick(3)];
            regexp *compiled = regcompile(pattern.c_str());
            if (compiled) patterns.push_back(pattern);
            free(compiled);
            if (literal.find_first_not_of(' ') != std::string::npos || line == 0) literals.push_back(literal);
        }
        for (int text = 0; text < 8; text++) {
            std::string made;
            for (size_t byte = 0, count = pick(12); byte < count; byte++) made += "ab _"[pick(4)];
            texts.push_back(made);
        }
        if (!patterns.empty()) expect_as_reference(patterns, 0, texts);
        expect_as_reference(literals, 1, texts);
    }
}

TEST(PatternSet, LinesAreReadWithTheirNumbersInTheFile) {
    int status = -1;
    // A byte order mark, CRLF and LF, a blank line, a CR alone inside a line, no line end at the end; each
    // line must be the whole text, so neither the mark nor a CR belongs to a line.
    PatternSet *set = load("\xEF\xBB\xBFone\r\n\r\ntw\ro\nthree", 1, &status);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(status, 0);
    const struct {
        const char *text;
        int32_t line;
    } CASES[] = {{"one", 1}, {"\xEF\xBB\xBFone", 0}, {"tw\ro", 3}, {"three", 4}, {"two", 0}, {"one\r", 0}};
    for (const auto &c : CASES) {
        EXPECT_EQ(pattern_set_search(set, c.text, REGEXP_WHOLE), c.line != 0) << c.text;
        if (c.line) {
            EXPECT_EQ(pattern_set_match(set).line, c.line) << c.text;
        }
    }
    pattern_set_free(set);
}

// The lines as the file gives them, for the notes on them: not lowercased under -i, with their numbers.
TEST(PatternSet, TheLinesAreKeptAsTheFileGivesThem) {
    int status = -1;
    const std::string path = write_list("\xEF\xBB\xBF" "C:\\Users\r\n\r\n\\D\n");
    PatternSet *set = pattern_set_load(path.c_str(), 0, 1, stderr, &status);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(pattern_set_line_count(set), 2u);
    EXPECT_EQ(pattern_set_line(set, 0).line, 1);
    EXPECT_STREQ(pattern_set_line(set, 0).text, "C:\\Users");
    EXPECT_EQ(pattern_set_line(set, 1).line, 3);
    EXPECT_STREQ(pattern_set_line(set, 1).text, "\\D");
    pattern_set_free(set);
}

TEST(PatternSet, AFileWithoutPatternsOrWithABadLineIsRefused) {
    const struct {
        const char *what;
        std::string contents;
        int fixed;
        int status;
    } CASES[] = {
        {"an empty file", "", 0, 2},
        {"blank lines and a byte order mark", "\xEF\xBB\xBF\r\n\n\r\n", 1, 2},
        {"a line that does not compile", "ok\na**\n", 0, 2},
        {"a zero byte in a line", std::string("ok\nx\0y\n", 7), 1, 2},
    };
    for (const auto &c : CASES) {
        int status = -1;
        EXPECT_EQ(load(c.contents, c.fixed, &status), nullptr) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
    }
    int status = -1;
    EXPECT_EQ(pattern_set_load((testing::TempDir() + "no such list.txt").c_str(), 0, 0, stderr, &status), nullptr);
    EXPECT_EQ(status, 2);
    // The same line under -F is a literal and compiles.
    PatternSet *set = load("a**\n", 1, &status);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(pattern_set_search(set, "xa**", REGEXP_ANYWHERE), 1);
    pattern_set_free(set);
}

}  // namespace
