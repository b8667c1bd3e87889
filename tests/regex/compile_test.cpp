// The compiler: exact programs and hints of small patterns, every error with its message, set members, the
// size limit, and the two passes agreeing on the size of every program over many generated patterns (each
// generated program is also checked for being well formed: nodes end to end, every link on a node).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine_test_support.h"

namespace {

using engine_test::bytes_of;
using engine_test::hex;
using engine_test::printed_by;
using engine_test::program_bytes;
using engine_test::report_line;

// Compiles `pattern`, failing the test on any message; the record is freed by the caller.
regexp *compile_quietly(const std::string &pattern) {
    regexp *record = nullptr;
    // The lambda captures by reference, so a single call both fills `record` and lets `printed_by`
    // hand back whatever the compiler printed meanwhile.
    std::string printed = printed_by([&] { record = regcompile(pattern.c_str()); });
    // EXPECT and not ASSERT: a fatal gtest macro returns without a value, which a function
    // returning a pointer cannot do. A failed compile therefore still reaches the return and
    // yields null, so callers must test the result before reading through it.
    EXPECT_EQ(printed, "") << "pattern " << pattern;
    EXPECT_NE(record, nullptr) << "pattern " << pattern;
    return record;
}

// One pattern with its complete expected code, from the magic byte to the zero link of the end
// node.
struct ProgramCase {
    const char *name;
    std::string pattern;
    std::vector<unsigned char> program;
};

// The comparison is byte for byte, so a change to node kinds, node order or link arithmetic fails
// here even if searches would still give the same results.
TEST(RegexCompile, SmallPatternsCompileToTheseExactPrograms) {
    // A node is a kind byte, a link of two bytes with the high byte first, then any operand. In
    // `ab*c` the alternative at byte 1 has link 0x15 and leads to 1 + 21 = 22, the end node. The
    // star at 9 has link 8 and leads to 17, the literal `c`; its operand, the literal `b` at 12,
    // has link 0 because a repeat's operand has no follower.
    const ProgramCase cases[] = {
        {"empty pattern: one empty alternative", "",
         bytes_of({0x9C, 0x06, 0x00, 0x06, 0x09, 0x00, 0x03, 0x00, 0x00, 0x00})},
        {"a bar alone: two empty alternatives", "|",
         bytes_of({0x9C, 0x06, 0x00, 0x06, 0x09, 0x00, 0x09, 0x06, 0x00, 0x06, 0x09, 0x00, 0x03, 0x00, 0x00, 0x00})},
        {"two alternatives", "a|bc",
         bytes_of({0x9C, 0x06, 0x00, 0x08, 0x08, 0x00, 0x0E, 0x61, 0x00, 0x06, 0x00, 0x09, 0x08, 0x00, 0x06, 0x62,
                   0x63, 0x00, 0x00, 0x00, 0x00})},
        {"star on one character", "ab*c",
         bytes_of({0x9C, 0x06, 0x00, 0x15, 0x08, 0x00, 0x05, 0x61, 0x00, 0x0A, 0x00, 0x08, 0x08,
                   0x00, 0x00, 0x62, 0x00, 0x08, 0x00, 0x05, 0x63, 0x00, 0x00, 0x00, 0x00})},
        {"star on a group", "(ab)*c",
         bytes_of({0x9C, 0x06, 0x00, 0x23, 0x06, 0x00, 0x15, 0x15, 0x00, 0x03, 0x06, 0x00, 0x09,
                   0x08, 0x00, 0x06, 0x61, 0x62, 0x00, 0x1F, 0x00, 0x03, 0x07, 0x00, 0x12, 0x06,
                   0x00, 0x03, 0x09, 0x00, 0x03, 0x08, 0x00, 0x05, 0x63, 0x00, 0x00, 0x00, 0x00})},
        {"plus on a group", "(x)+",
         bytes_of({0x9C, 0x06, 0x00, 0x1D, 0x15, 0x00, 0x03, 0x06, 0x00, 0x08, 0x08, 0x00, 0x05, 0x78, 0x00, 0x1F, 0x00,
                   0x03, 0x06, 0x00, 0x06, 0x07, 0x00, 0x11, 0x06, 0x00, 0x03, 0x09, 0x00, 0x03, 0x00, 0x00, 0x00})},
        {"option on one character takes the general shape", "x?",
         bytes_of({0x9C, 0x06, 0x00, 0x11, 0x06, 0x00, 0x08, 0x08, 0x00, 0x08, 0x78, 0x00, 0x06, 0x00, 0x03, 0x09, 0x00,
                   0x03, 0x00, 0x00, 0x00})},
        {"a run is cut before its quantifier", "abc*",
         bytes_of({0x9C, 0x06, 0x00, 0x11, 0x08, 0x00, 0x06, 0x61, 0x62, 0x00, 0x0A, 0x00, 0x08, 0x08, 0x00, 0x00, 0x63,
                   0x00, 0x00, 0x00, 0x00})},
        {"braces are ordinary characters", "a{2}",
         bytes_of({0x9C, 0x06, 0x00, 0x0B, 0x08, 0x00, 0x08, 0x61, 0x7B, 0x32, 0x7D, 0x00, 0x00, 0x00, 0x00})},
        {"an empty group", "()",
         bytes_of({0x9C, 0x06, 0x00, 0x0F, 0x15, 0x00, 0x03, 0x06, 0x00, 0x06, 0x09, 0x00, 0x03, 0x1F, 0x00, 0x03, 0x00,
                   0x00, 0x00})},
        {"escaped characters stay separate literals", "a\\.b",
         bytes_of({0x9C, 0x06, 0x00, 0x12, 0x08, 0x00, 0x05, 0x61, 0x00, 0x08, 0x00, 0x05, 0x2E, 0x00, 0x08, 0x00, 0x05,
                   0x62, 0x00, 0x00, 0x00, 0x00})},
        {"two backslashes are one literal backslash", "\\\\",
         bytes_of({0x9C, 0x06, 0x00, 0x08, 0x08, 0x00, 0x05, 0x5C, 0x00, 0x00, 0x00, 0x00})},
        {"an escaped letter is the letter", "\\n",
         bytes_of({0x9C, 0x06, 0x00, 0x08, 0x08, 0x00, 0x05, 0x6E, 0x00, 0x00, 0x00, 0x00})},
        {"plus on a set is one repeat node", "[ab]+",
         bytes_of({0x9C, 0x06, 0x00, 0x0C, 0x0B, 0x00, 0x09, 0x04, 0x00, 0x00, 0x61, 0x62, 0x00, 0x00, 0x00, 0x00})},
    };
    for (const ProgramCase &c : cases) {
        SCOPED_TRACE(c.name);
        regexp *record = compile_quietly(c.pattern);
        // The compile helper has already recorded the failure; skipping here keeps a null record
        // from being read and lets the remaining patterns run.
        if (record == nullptr) continue;
        EXPECT_EQ(hex(program_bytes(record)), hex(c.program));
        // The code is reached through the record, so the record is released only after its bytes
        // have been compared.
        std::free(record);
    }
}

// Expected values of the search hints that the compiler leaves in the record; a field at zero or
// null means the pattern gives no such hint.
struct HintCase {
    const char *name;
    std::string pattern;
    // Unsigned, so that a first byte such as 0xE9 compares as 233 and not as a negative char.
    unsigned char start_char;
    unsigned char anchored;
    const char *required_text;  // null: none
    // Zero switches the position check off; the text and the node kind before it are still
    // checked.
    long required_offset;       // where in the code the required text must point
};

TEST(RegexCompile, HintsComeFromTheOnlyTopLevelAlternative) {
    // The offset 34 for `(ab)*c` follows from the layout: the magic byte and the nodes of the
    // repeated group fill bytes 0 to 30, the literal node of `c` starts at 31, and its operand
    // comes after the three header bytes, at 34.
    const HintCase cases[] = {
        {"a leading literal gives the start character", "abc", 'a', 0, nullptr, 0},
        {"a leading ^ anchors", "^abc", 0, 1, nullptr, 0},
        {"two top-level alternatives give no hints", "a|b", 0, 0, nullptr, 0},
        {"the later of two equally long literals is required", "a*bc.de", 0, 0, "de", 0},
        {"+ does not lead to a required text", "a+bcd", 0, 0, nullptr, 0},
        {"the literal after a repeated group is required", "(ab)*c", 0, 0, "c", 34},
        {"a group first gives nothing", "(x)+", 0, 0, nullptr, 0},
        {"an option with nothing after it gives nothing", "x?", 0, 0, nullptr, 0},
        {"a run cut before its quantifier still starts", "abc*", 'a', 0, nullptr, 0},
        {"a leading group's repeat leads to a required text", "(a*b)xyz", 0, 0, "xyz", 0},
        {"a literal inside a group is not required", "(a*bcdef)x", 0, 0, "x", 0},
        {"bytes above 127 start like any other", "\xe9t\xe9", 0xE9, 0, nullptr, 0},
        {"the empty pattern has no hints", "", 0, 0, nullptr, 0},
    };
    for (const HintCase &c : cases) {
        SCOPED_TRACE(c.name);
        regexp *record = compile_quietly(c.pattern);
        if (record == nullptr) continue;
        EXPECT_EQ(record->start_char, c.start_char);
        EXPECT_EQ(record->anchored, c.anchored);
        if (c.required_text == nullptr) {
            EXPECT_EQ(record->required_text, nullptr);
            // Pointer and length go together: without a required text the length has to be zero as
            // well.
            EXPECT_EQ(record->required_length, 0);
        } else {
            // Fatal on null, because the checks below read the string and the bytes in front of
            // it.
            ASSERT_NE(record->required_text, nullptr);
            EXPECT_STREQ(record->required_text, c.required_text);
            EXPECT_EQ(record->required_length, static_cast<int32_t>(std::strlen(c.required_text)));
            // It is the operand of a literal node of the record's own program.
            const char *code = reinterpret_cast<const char *>(regexp_code(record));
            EXPECT_GT(record->required_text, code);
            // The written size belongs to the most recent compile, so this upper bound holds only
            // while no other pattern is compiled between `compile_quietly` and this line.
            EXPECT_LT(record->required_text, code + reglastcompilesizes().written);
            // The operand follows a header of three bytes, so index -3 is the node's kind byte.
            EXPECT_EQ(record->required_text[-3], NODE_LITERAL);
            if (c.required_offset != 0) {
                EXPECT_EQ(record->required_text - code, c.required_offset);
            }
        }
        std::free(record);
    }
}

// A refused pattern and the bare message, without the prefix and line end that `report_line`
// supplies.
struct ErrorCase {
    std::string pattern;
    const char *message;
};

TEST(RegexCompile, EachErrorPrintsItsLineAndYieldsNull) {
    // Several rows fix which error wins. `^**` has both an operand that may be empty and a second
    // quantifier, and the empty operand is reported. `[a-c-b]` fails on its second range, which
    // runs from `c` down to `b`. `[\xe9-a]` is inverted only if bytes compare unsigned, 233
    // against 97. The run of 32756 letters needs 32756 + 11 = 32767 bytes, one too many.
    const ErrorCase cases[] = {
        {std::string(32756, 'a'), "regexp too big"},
        {"((((((((((a))))))))))", "too many ()"},
        {"()()()()()()()()()()", "too many ()"},
        {"(a)(b)((c)(d))(e)(f)(g)(h)(i)", "too many ()"},
        {"a)", "unmatched ()"},
        {"(a", "unmatched ()"},
        {"((a)", "unmatched ()"},
        {"(a|b", "unmatched ()"},
        {"()*", "*+ operand could be empty"},
        {"()+", "*+ operand could be empty"},
        {"^*", "*+ operand could be empty"},
        {"$+", "*+ operand could be empty"},
        {"(a*)*", "*+ operand could be empty"},
        {"(a|)+", "*+ operand could be empty"},
        {"(b?)*", "*+ operand could be empty"},
        {"x(^)*", "*+ operand could be empty"},
        {"^**", "*+ operand could be empty"},
        {"a**", "nested *?+"},
        {"a*?", "nested *?+"},
        {"a+*", "nested *?+"},
        {"a??", "nested *?+"},
        {"(ab)*+", "nested *?+"},
        {"*a", "?+* follows nothing"},
        {"+", "?+* follows nothing"},
        {"a|?b", "?+* follows nothing"},
        {"(*a)", "?+* follows nothing"},
        {"a\\", "trailing \\"},
        {"\\", "trailing \\"},
        {"[z-a]", "invalid [] range"},
        {"[\xe9-a]", "invalid [] range"},
        {"[a-c-b]", "invalid [] range"},
        {"[abc", "unmatched []"},
        {"[]", "unmatched []"},
        {"[^]", "unmatched []"},
        {"[a-", "unmatched []"},
    };
    for (const ErrorCase &c : cases) {
        // The label is cut to 40 characters because the size case alone is over 32000 characters
        // long.
        SCOPED_TRACE(c.pattern.size() > 40 ? c.pattern.substr(0, 40) + "..." : c.pattern);
        // A non-null start value that is never dereferenced; it proves that `regcompile` really
        // returned null, which a variable starting as null could not show.
        regexp *record = reinterpret_cast<regexp *>(1);
        std::string printed = printed_by([&] { record = regcompile(c.pattern.c_str()); });
        EXPECT_EQ(printed, report_line(c.message));
        EXPECT_EQ(record, nullptr);
    }
    // The null argument needs its own check, since `std::string` in the table cannot hold a null
    // pointer.
    regexp *record = reinterpret_cast<regexp *>(1);
    EXPECT_EQ(printed_by([&] { record = regcompile(nullptr); }), report_line("NULL argument"));
    EXPECT_EQ(record, nullptr);
}

// These are the near neighbours of the refused patterns. `()?` and `^?` pass because only `*` and
// `+` need an operand that cannot be empty; `(a*b)*` passes because `b` always takes a character;
// nine groups pass where ten do not; and `{`, `}` and a lone `]` are plain characters.
TEST(RegexCompile, TheseEdgePatternsCompile) {
    const char *patterns[] = {
        "()?", "^?", "$?", "(a*b)*", "(a|b)+", "a|^b", "^$", "$a^", "[]a]", "[^]]", "[-]", "{}", "a{2,3}",
        "(((((((((a)))))))))", "(a)(b)(c)(d)(e)(f)(g)(h)(i)", "(a(b(c)d)(e(f(g)h)i)j)(k(l))", "\xe9+", "]",
    };
    for (const char *pattern : patterns) {
        SCOPED_TRACE(pattern);
        // No null check is needed: the helper reports a failed compile, and freeing null does
        // nothing.
        std::free(compile_quietly(pattern));
    }
}

// The member list of the single set in `pattern` (the node right after the top-level alternative).
std::string set_members(const std::string &pattern, unsigned char *kind) {
    regexp *record = compile_quietly(pattern);
    // `*kind` is left untouched on this path, so the caller has to give it a value beforehand.
    if (record == nullptr) return "?";
    // Skips the magic byte and the header of the top-level alternative, which has no operand, to
    // land on the set node at byte 4.
    const unsigned char *node = regexp_code(record) + 1 + NODE_HEADER_BYTES;
    *kind = node_kind(node);
    // Copies up to the zero byte that ends the member list, and does so before the record holding
    // those bytes is freed.
    std::string members(reinterpret_cast<const char *>(node + NODE_HEADER_BYTES));
    std::free(record);
    return members;
}

// Both ends are included. The counter is an `int` because an unsigned char would wrap from 255 to
// 0 and never pass a `high` of 0xFF.
std::string byte_range(int low, int high) {
    std::string out;
    for (int value = low; value <= high; ++value) out += static_cast<char>(value);
    return out;
}

// A range adds only the bytes after its starting character, which is already in the list.
// `[a-c-e]` stores `a`, then `b` and `c`, then continues from `c` with `d` and `e`, giving
// `abcde`; `[a-a]` adds nothing to its `a`.
TEST(RegexCompile, SetMembersAreStoredAsWrittenWithRangesExpanded) {
    struct SetCase {
        const char *name;
        std::string pattern;
        unsigned char kind;
        std::string members;
    } cases[] = {
        {"a trailing - is a member", "[a-]", NODE_IN_SET, "a-"},
        {"a leading - is a member", "[-a]", NODE_IN_SET, "-a"},
        {"a - after ^ is a member", "[^-a]", NODE_NOT_IN_SET, "-a"},
        {"a leading ] is a member", "[]a]", NODE_IN_SET, "]a"},
        {"a range with equal ends adds nothing", "[a-a]", NODE_IN_SET, "a"},
        {"a range starts at the character before its -", "[a-c-e]", NODE_IN_SET, "abcde"},
        {"a leading ] can start a range", "[]-a]", NODE_IN_SET, "]^_`a"},
        {"a backslash is an ordinary member", "[\\]]", NODE_IN_SET, "\\"},
        {"a backslash can start a range", "[a\\-z]", NODE_IN_SET, "a" + byte_range('\\', 'z')},
        {"duplicates are kept", "[aba]", NODE_IN_SET, "aba"},
        {"a range may run into the top bytes", "[a-\xe9]", NODE_IN_SET, byte_range('a', 0xE9)},
        {"a range may cover the whole top half", "[\x80-\xff]", NODE_IN_SET, byte_range(0x80, 0xFF)},
        {"] and ^ alone", "[^]^]", NODE_NOT_IN_SET, "]^"},
    };
    for (const SetCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Zero is the kind of the end node, so a failed compile that never sets `kind` cannot pass
        // for a set.
        unsigned char kind = 0;
        // Has to run before the next check, because this call is what fills `kind`.
        EXPECT_EQ(set_members(c.pattern, &kind), c.members);
        EXPECT_EQ(kind, c.kind);
    }
}

// A literal run of n characters compiles to 11 + n bytes: magic, alternative, literal header, the run and
// its terminator, end.
TEST(RegexCompile, ProgramsUpTo32766BytesCompileAndLargerAreRefused) {
    // 32755 letters plus 11 bytes of framing make exactly 32766. The end node takes the last three
    // bytes and so starts at 32763, the offset the top-level alternative must reach.
    regexp *largest = compile_quietly(std::string(32766 - 11, 'q'));
    ASSERT_NE(largest, nullptr);
    EXPECT_EQ(reglastcompilesizes().written, 32766);
    EXPECT_EQ(reglastcompilesizes().counted, 32766);
    // The top-level alternative's link spans nearly the whole program and must survive its 16 bits.
    EXPECT_EQ(regfollow(regexp_code(largest) + 1), regexp_code(largest) + 32763);
    std::free(largest);

    // Shared by two refusals: one byte over the limit, and far over it. In the second, 200000 dots
    // at three bytes each plus 7 bytes of framing make 600007; kept in 16 bits that would be
    // 10183, which looks like an acceptable size.
    regexp *record = nullptr;
    // The temporary string lives until the end of the whole expression, so the pointer from
    // `c_str()` stays valid throughout the compile.
    EXPECT_EQ(printed_by([&] { record = regcompile(std::string(32767 - 11, 'q').c_str()); }),
              report_line("regexp too big"));
    EXPECT_EQ(record, nullptr);
    // Far past the limit the count must not wrap around into an accepted size.
    EXPECT_EQ(printed_by([&] { record = regcompile(std::string(200000, '.').c_str()); }),
              report_line("regexp too big"));
}

// Offsets in `(x)+`: top-level alternative at 1, group open at 4, inner alternative at 7, literal
// at 10, group close at 15, an alternative at 18 holding the loop back at 21, an alternative at 24
// with an empty node at 27, and the end at 30.
TEST(RegexCompile, RegfollowLeadsForwardsAndLoopBacksBackwards) {
    regexp *record = compile_quietly("(x)+");
    ASSERT_NE(record, nullptr);
    unsigned char *code = regexp_code(record);
    EXPECT_EQ(regfollow(code + 1), code + 30);
    EXPECT_EQ(node_kind(code + 21), NODE_LOOP_BACK);
    // The stored link is 0x11, a distance of 17, and for this kind it is subtracted: 21 - 17 = 4,
    // the start of the group.
    EXPECT_EQ(regfollow(code + 21), code + 4);
    EXPECT_EQ(regfollow(code + 30), nullptr);  // NODE_END
    std::free(record);
}

// Checks that `program` is well formed: nodes lie end to end from byte 1, the last is the only NODE_END,
// kinds are known, operand lists are terminated inside the program, and every link lands on a node. Only
// NODE_END and the operands of repeat nodes have no follower. Returns "" or what is wrong.
std::string program_fault(const std::vector<unsigned char> &program) {
    // Ten bytes is the smallest program, that of the empty pattern: the magic byte and three bare
    // headers for alternative, empty node and end.
    if (program.size() < 10 || program[0] != PATTERN_MAGIC) return "no magic";
    // Every node offset is collected before any link is looked at, since forward links point to
    // nodes the first walk has not reached yet.
    std::set<size_t> starts;
    std::set<size_t> repeat_operands;
    size_t end_count = 0;
    size_t last = 0;
    // Each round moves on by at least one header, so the walk ends even on damaged input.
    for (size_t at = 1; at < program.size();) {
        if (at + NODE_HEADER_BYTES > program.size()) return "header cut at " + std::to_string(at);
        unsigned char kind = program[at];
        starts.insert(at);
        last = at;
        size_t next = at + NODE_HEADER_BYTES;
        if (kind == NODE_IN_SET || kind == NODE_NOT_IN_SET || kind == NODE_LITERAL) {
            size_t list_end = next;
            while (list_end < program.size() && program[list_end] != 0) ++list_end;
            // The scan ran off the end without finding the terminating zero.
            if (list_end == program.size()) return "unterminated operand at " + std::to_string(at);
            if (list_end == next) return "empty operand at " + std::to_string(at);
            next = list_end + 1;
        } else if (kind == NODE_REPEAT_STAR || kind == NODE_REPEAT_PLUS) {
            // A repeat node's operand is the node right after its header. Its offset is remembered
            // because the link rules in the second loop are reversed for it.
            repeat_operands.insert(next);
        } else if (kind == NODE_END) {
            ++end_count;
        } else if (!(kind <= NODE_REPEAT_PLUS || (kind > NODE_GROUP_OPEN && kind < NODE_GROUP_OPEN + 10) ||
                     (kind > NODE_GROUP_CLOSE && kind < NODE_GROUP_CLOSE + 10))) {
            // Group kinds are accepted only at offsets 1 to 9 from their base, matching the nine
            // groups a pattern may have.
            return "unknown kind at " + std::to_string(at);
        }
        at = next;
    }
    // Counting alone would accept an end node in the middle, and looking at the last node alone
    // would accept a second one earlier; together they allow just the final one.
    if (end_count != 1 || program[last] != NODE_END) return "NODE_END is not the one last node";
    for (size_t at : starts) {
        // The high byte comes first, so the bytes 0x00 0x12 are a distance of 18.
        unsigned link = unsigned(program[at + 1]) << 8 | program[at + 2];
        bool may_end = program[at] == NODE_END || repeat_operands.count(at) != 0;
        if (repeat_operands.count(at) != 0) {
            unsigned char kind = program[at];
            // A repeat's operand must take exactly one byte of text. For a literal that means a
            // character at `at + 3` and the terminator at `at + 4`.
            bool one_byte = kind == NODE_ANY_CHAR || kind == NODE_IN_SET || kind == NODE_NOT_IN_SET ||
                            (kind == NODE_LITERAL && program[at + 4] == 0);
            if (!one_byte) return "repeat operand of several bytes at " + std::to_string(at);
        }
        if (link == 0) {
            // A zero link stands for no follower, which is right only for the end node and repeat
            // operands.
            if (!may_end) return "no follower at " + std::to_string(at);
            continue;
        }
        if (may_end) return "follower where none belongs at " + std::to_string(at);
        // Signed arithmetic lets a loop back that reaches too far show up as a negative target
        // instead of a huge positive one.
        long target = program[at] == NODE_LOOP_BACK ? long(at) - long(link) : long(at) + long(link);
        // Offset 0 holds the magic byte, so the lowest valid target is 1. This test comes first,
        // before the conversion to `size_t` could hide a negative value.
        if (target < 1 || starts.count(size_t(target)) == 0) return "link off a node at " + std::to_string(at);
    }
    return "";
}

// A deterministic generator (xorshift) of pattern texts from fragments that meet every rule of the
// grammar: runs, escapes, sets with ranges, groups, bars, anchors and quantifiers in any order, so that
// both valid and invalid patterns come out in numbers.
struct PatternGenerator {
    engine_test::RandomSource random;
    unsigned next(unsigned bound) { return random.next(bound); }
    std::string pattern() {
        // Repeated entries act as weights: parentheses, bars and quantifiers are drawn more often
        // than single fragments. The lone `[` and the lone backslash can swallow the fragments
        // after them, which yields unclosed sets and trailing backslashes.
        static const char *const fragments[] = {
            "a", "bc", "xyz", "\xe9", ".", "^", "$", "\\.", "\\\\", "\\a", "[a-c]", "[^x]", "[]-a]", "[a-]",
            "[\x80-\xff]", "(", "(", "(", ")", ")", ")", "|", "|", "*", "*", "+", "+", "?", "?", "{", "}", "-",
            "]", "[", "\\",
        };
        std::string out;
        // Counts fragments, not characters, from 0 to 23; 0 gives the empty pattern.
        unsigned length = next(24);
        for (unsigned i = 0; i < length; ++i) out += fragments[next(sizeof fragments / sizeof fragments[0])];
        return out;
    }
};

TEST(RegexCompile, SizingPassCountsExactlyWhatTheEmittingPassWrites) {
    // The fixed seed makes each run produce the same patterns, so a failure can be repeated.
    PatternGenerator generator{{0x5eed1234abcdULL}};
    int compiled = 0;
    int refused = 0;
    // One capture spans all 60000 compiles, so the error lines can be counted against the refusals
    // afterwards.
    std::string printed = printed_by([&] {
        for (int i = 0; i < 60000; ++i) {
            std::string pattern = generator.pattern();
            regexp *record = regcompile(pattern.c_str());
            if (record == nullptr) {
                ++refused;
                continue;
            }
            ++compiled;
            // Read at once, since the next compile replaces these sizes.
            CompileSizes sizes = reglastcompilesizes();
            // A fatal failure leaves only the lambda; the checks after the capture still run.
            ASSERT_EQ(sizes.counted, sizes.written) << pattern;
            ASSERT_EQ(program_fault(program_bytes(record)), "") << pattern;
            std::free(record);
        }
    });
    // Exactly one error line for each refusal, none for a pattern that compiled.
    size_t lines = 0;
    for (size_t at = 0; at < printed.size(); at = printed.find('\n', at) + 1) {
        // 26 is the length of the prefix, its trailing space included.
        EXPECT_EQ(printed.compare(at, 26, "Regular expression error: "), 0);
        ++lines;
    }
    EXPECT_EQ(lines, size_t(refused));
    // The generator must exercise both outcomes in earnest.
    EXPECT_GT(compiled, 10000);
    // With 60000 patterns in all, each outcome must make up more than a sixth.
    EXPECT_GT(refused, 10000);
}

TEST(RegexCompile, LongPatternsNearTheLimitCountExactly) {
    // Valid pieces only, many of them, so that each insertion moves a long stretch of code. Pieces with a
    // group give way to plain ones once nine groups exist.
    struct Piece {
        // Both spellings are valid on their own and neither starts with a quantifier, so pieces
        // can be joined in any order without creating an error.
        const char *with_group;
        const char *without_group;
    };
    const Piece pieces[] = {{"(ab|c)*", "[abc]*"}, {"x?", "x?"},          {"[a-z]+", "[a-z]+"}, {"lit", "lit"},
                            {"(q)+", "q+"},        {".*", ".*"},          {"\\+", "\\+"},     {"(a|b|)", "a?"},
                            {"(y)?", "y?"},        {"(a(b)*|c)", "a|c"}};
    PatternGenerator generator{{0xfeedbeef77ULL}};
    int compiled = 0;
    int too_big = 0;
    for (int i = 0; i < 300; ++i) {
        std::string pattern;
        int groups = 0;
        // From 200 to 4199 pieces, which puts patterns on both sides of the size limit.
        unsigned count = 200 + generator.next(4000);
        for (unsigned j = 0; j < count; ++j) {
            const Piece &piece = pieces[generator.next(sizeof pieces / sizeof pieces[0])];
            int needs = 0;
            // Every `(` in the pieces opens a group, as none is escaped or inside a set, so
            // counting the characters gives the number of groups.
            for (const char *c = piece.with_group; *c != '\0'; ++c) needs += *c == '(';
            // A piece without groups always passes, since its need is 0. With eight groups used,
            // `(a(b)*|c)` needs two and falls back to `a|c`, while `(q)+` would still fit as the
            // ninth.
            if (groups + needs <= 9) {
                pattern += piece.with_group;
                groups += needs;
            } else {
                pattern += piece.without_group;
            }
        }
        regexp *record = nullptr;
        std::string printed = printed_by([&] { record = regcompile(pattern.c_str()); });
        if (record == nullptr) {
            ++too_big;
            // Size is the only acceptable reason for a refusal here, because every piece is valid
            // and the group count stays within nine.
            EXPECT_EQ(printed, report_line("regexp too big")) << pattern.substr(0, 80);
            continue;
        }
        ++compiled;
        CompileSizes sizes = reglastcompilesizes();
        ASSERT_EQ(sizes.counted, sizes.written);
        ASSERT_EQ(program_fault(program_bytes(record)), "") << pattern.substr(0, 80);
        std::free(record);
    }
    // Lower bounds on both outcomes keep the test from passing with all patterns on one side of
    // the limit.
    EXPECT_GT(compiled, 100);
    EXPECT_GT(too_big, 10);
}

TEST(RegexCompile, AnErrorLeavesNothingBehindForTheNextCompile) {
    // This pattern fails with three groups still open, so any group count carried over would show
    // in the next compile.
    std::string printed = printed_by([] { EXPECT_EQ(regcompile("(((a|"), nullptr); });
    EXPECT_EQ(printed, report_line("unmatched ()"));
    // Byte 4 is the first node after the magic byte and the top-level alternative. Had numbering
    // gone on after the three groups above, its kind would be the base plus 4 instead of plus 1.
    regexp *record = compile_quietly("(a)(b)");
    ASSERT_NE(record, nullptr);
    // Groups are numbered afresh: the first group's open node is kind 21.
    EXPECT_EQ(regexp_code(record)[4], NODE_GROUP_OPEN + 1);
    // A fresh record has null slots, so an expansion before any search yields nothing.
    for (int slot = 0; slot < GROUP_LIMIT; ++slot) {
        // Slot 0, the whole match, is covered along with the group slots.
        EXPECT_EQ(record->group_start[slot], nullptr);
        EXPECT_EQ(record->group_end[slot], nullptr);
    }
    std::free(record);
}

}  // namespace
