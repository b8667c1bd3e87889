// The notes on search texts written with other tools' habits: a table of texts and the notes each must get,
// texts that must get none (ordinary escapes, sets, texts already escaped, format strings), and the cap on
// the notes of a --patterns list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/pattern_notes.h"

namespace {

using Notes = std::vector<std::string>;

const char DIGIT[] = "\"\\d\" matches the letter d here; for a digit write [0-9]";
const char WORD[] = "\"\\w\" matches the letter w here; for a letter, digit or _ write [A-Za-z0-9_]";
const char SPACE[] =
    "\"\\s\" matches the letter s here; for a space write [ ], and type a tab into the set itself for a tab too "
    "(\\t is the letter t)";
const char BOUNDARY[] = "\"\\b\" matches the letter b here; for a match that is a whole word use --word";
const char GENERIC_REPEAT_TAIL[] = " here, not a count; repeat the piece (aa for a{2}) or use + for one or more";

std::string repeat(const std::string &count, const std::string &as_written, const std::string &spelled) {
    const std::string head = "\"" + count + "\" matches the characters " + count;
    if (spelled.empty()) return head + GENERIC_REPEAT_TAIL;
    return head + " here, not a count; for " + as_written + " write " + spelled;
}

std::string path(const std::string &letter, const std::string &text, const std::string &doubled) {
    return "\"\\" + letter + "\" matches just " + letter + " here, so \"" + text +
           "\" is not read as a path; write '" + doubled + "' (each backslash doubled) or use -F";
}

struct Row {
    const char *pattern;
    Notes notes;
};

TEST(PatternNotes, ClassEscapesGetOneNoteEachInTheOrderTheyFirstStand) {
    const Row rows[] = {
        {"\\d+", {DIGIT}},
        {"^\\w+\\s\\d\\d-\\d$", {WORD, SPACE, DIGIT}},
        {"\\bcat\\b", {BOUNDARY}},
        {"\\D", {"\"\\D\" matches the letter D here; for any character but a digit write [^0-9]"}},
        {"\\W", {"\"\\W\" matches the letter W here; for any character but a letter, digit or _ write [^A-Za-z0-9_]"}},
        {"\\S", {"\"\\S\" matches the letter S here; for any character but a space write [^ ], and type a tab into "
                 "the set itself to leave out tabs too"}},
        {"\\B", {"\"\\B\" matches the letter B here; no pattern marks a place inside a word"}},
        // Searches with classes, not paths: every part after the word begins with \b, \d, \s or \w.
        {"foo\\bbar", {BOUNDARY}},
        {"one\\stwo\\sthree", {SPACE}},
        {"id\\d5", {DIGIT}},
        // The dot after \d is no name character.
        {"ver\\d.\\d", {DIGIT}},
    };
    for (const Row &row : rows) EXPECT_EQ(pattern_notes_find(row.pattern), row.notes) << row.pattern;
}

TEST(PatternNotes, CountedRepeatsAreSpelledOutWhereThatIsShort) {
    const Row rows[] = {
        {"a{2}", {repeat("{2}", "a{2}", "aa")}},
        {"[0-9]{2,}", {repeat("{2,}", "[0-9]{2,}", "[0-9][0-9]+")}},
        {"x{1,3}", {repeat("{1,3}", "x{1,3}", "xx?x?")}},
        {"x{0,}", {repeat("{0,}", "x{0,}", "x*")}},
        {"x{,2}", {repeat("{,2}", "x{,2}", "x?x?")}},
        {"\\.{3}", {repeat("{3}", "\\.{3}", "\\.\\.\\.")}},
        {"[\\]{2}", {repeat("{2}", "[\\]{2}", "[\\][\\]")}},  // the set of a backslash, twice
        // A class escape is spelled as its set, beside its own note.
        {"\\d{4}", {DIGIT, repeat("{4}", "\\d{4}", "[0-9][0-9][0-9][0-9]")}},
        // One note for every count; the first names the kind.
        {"a{2}b{3}", {repeat("{2}", "a{2}", "aa")}},
        // No short spelling: a group, an escape without a set, a count too large, an empty range.
        {"(ab){2}", {repeat("{2}", "", "")}},
        {"\\s{2}", {SPACE, repeat("{2}", "", "")}},
        {"x{5000}", {repeat("{5000}", "", "")}},
        {"x{3,1}", {repeat("{3,1}", "", "")}},
        {"[a-z]{20}", {repeat("{20}", "", "")}},
    };
    for (const Row &row : rows) EXPECT_EQ(pattern_notes_find(row.pattern), row.notes) << row.pattern;
}

TEST(PatternNotes, WindowsPathsGetOneNoteWithTheTextDoubled) {
    const Row rows[] = {
        {"C:\\Users\\alice", {path("U", "C:\\Users\\alice", "C:\\\\Users\\\\alice")}},
        {"^d:\\bin$", {path("b", "^d:\\bin$", "^d:\\\\bin$")}},
        {"%SystemRoot%\\System32", {path("S", "%SystemRoot%\\System32", "%SystemRoot%\\\\System32")}},
        {"Software\\Microsoft\\Windows",
         {path("M", "Software\\Microsoft\\Windows", "Software\\\\Microsoft\\\\Windows")}},
        {"\\Microsoft\\Windows", {path("M", "\\Microsoft\\Windows", "\\\\Microsoft\\\\Windows")}},
        {"\\\\server\\share", {path("s", "\\\\server\\share", "\\\\\\\\server\\\\share")}},
        {"HKLM\\Software", {path("S", "HKLM\\Software", "HKLM\\\\Software")}},
        {"Users\\alice", {path("a", "Users\\alice", "Users\\\\alice")}},
        // The class escapes of a path (\W, \S, \d) are parts of it, not classes.
        {"C:\\Windows\\System32\\drivers",
         {path("W", "C:\\Windows\\System32\\drivers", "C:\\\\Windows\\\\System32\\\\drivers")}},
        // A count stays a note of its own.
        {"C:\\Temp\\log{2}", {path("T", "C:\\Temp\\log{2}", "C:\\\\Temp\\\\log{2}"), repeat("{2}", "g{2}", "gg")}},
    };
    for (const Row &row : rows) EXPECT_EQ(pattern_notes_find(row.pattern), row.notes) << row.pattern;
}

TEST(PatternNotes, TextsThatMeanHereWhatTheyMeanElsewhereGetNone) {
    const char *const quiet[] = {
        "", "hivehound", "\\.", "\\\\", "\\(", "\\+", "a\\.b\\+c\\*", "\\\\d",  // a backslash, then d
        "C:\\\\Users\\\\alice", "\\\\\\\\server\\\\share", "C:\\\\Users\\alice",  // escaped where it matters
        "\\\\server", "D:\\\\",
        "[\\d]", "[\\w.-]+@", "[]{2}]", "[^]{2}]",  // sets: the backslash and the braces are members
        "{2}", "({2})", "a|{2}", "^{2}",             // no piece before the count
        "\\{2}", "a{x}", "a{}", "a{,}", "a{2", "Error {0}: {1}", "{8E3A3A6C-0001}",
        "\\", "a\\",  // a trailing backslash, which does not compile
    };
    for (const char *text : quiet) EXPECT_EQ(pattern_notes_find(text), Notes{}) << text;
}

std::vector<NumberedPattern> numbered(const std::vector<const char *> &texts) {
    std::vector<NumberedPattern> lines;
    for (size_t index = 0; index < texts.size(); index++)
        lines.push_back(NumberedPattern{static_cast<int32_t>(index + 1), texts[index]});
    return lines;
}

TEST(PatternNotes, ListLinesAreNamedByNumberAndCapped) {
    EXPECT_EQ(pattern_notes_for_list(numbered({"plain", "\\d{2}", "other"}), "list.txt"),
              (Notes{std::string("line 2 of list.txt: ") + DIGIT,
                     "line 2 of list.txt: " + repeat("{2}", "\\d{2}", "[0-9][0-9]")}));
    EXPECT_EQ(pattern_notes_for_list(numbered({"plain", "also plain"}), "list.txt"), Notes{});

    // Many lines: as many whole lines as fit in LIST_NOTE_LINES, then a count of the lines left out.
    std::vector<const char *> many(10000, "id\\d");
    many[0] = "fine";
    Notes expected;
    for (int line = 2; line < 2 + static_cast<int>(LIST_NOTE_LINES); line++)
        expected.push_back("line " + std::to_string(line) + " of big.txt: " + DIGIT);
    expected.push_back("notes on 9994 more lines of big.txt are not shown");
    EXPECT_EQ(pattern_notes_for_list(numbered(many), "big.txt"), expected);

    // A first line of more notes than the cap is given whole; a line that no longer fits is left out whole.
    const char *wide = "\\d\\D\\w\\W\\s\\S";
    const Notes first = pattern_notes_find(wide);
    ASSERT_GT(first.size(), LIST_NOTE_LINES);
    const Notes capped = pattern_notes_for_list(numbered({wide, "x\\b"}), "l");
    ASSERT_EQ(capped.size(), first.size() + 1);
    EXPECT_EQ(capped.front(), "line 1 of l: " + first.front());
    EXPECT_EQ(capped.back(), "notes on 1 more line of l are not shown");
}

}  // namespace
