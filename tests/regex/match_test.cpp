// The matcher: which match and which group positions a search finds (in each of its walks), what the hints
// change (nothing but the attempts made, visible in the slots of a search that makes none), the messages
// for damaged programs, and searches that a plain backtracker could not finish: exact, within their step
// bound, on any stack.
// std::regex, the reference of the bounded searches, trips GCC 12's -Wmaybe-uninitialized inside libstdc++
// (std::function's move) when built with the sanitizers; the warning is not about code of ours.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "engine_test_support.h"

namespace {

using engine_test::NO_SPAN;
using engine_test::printed_by;
using engine_test::report_line;
using engine_test::slot_span;
using engine_test::Span;

regexp *compile_or_fail(const std::string &pattern) {
    regexp *record = regcompile(pattern.c_str());
    EXPECT_NE(record, nullptr) << pattern;
    return record;
}

struct MatchCase {
    const char *name;
    std::string pattern;
    std::string text;
    std::vector<Span> slots;  // empty: no match; else slot 0 onwards, the rest must be null
};

TEST(RegexMatch, FindsTheLeftmostFirstMatchAndItsGroups) {
    const MatchCase cases[] = {
        {"an empty text gets one attempt at its end", "x*", "", {{0, 0}}},
        {"^ matches an empty text", "^", "", {{0, 0}}},
        {"$ matches an empty text", "$", "", {{0, 0}}},
        {"^$ matches an empty text", "^$", "", {{0, 0}}},
        {"$ matches only at the terminator", "$", "abc", {{3, 3}}},
        {"an anchored pattern fails at later positions", "^b", "ab", {}},
        {"^ after a bar still means the text's start", "a|^b", "b", {{0, 1}}},
        {"^ after a bar fails after the start", "a|^b", "cb", {}},
        {"a line break is not a line start", "^b", "a\nb", {}},
        {"a line break is not a line end", "a$", "a\nb", {}},
        {"dot matches a line break", "a.b", "a\nb", {{0, 3}}},
        {"the first alternative wins, not the longest", "a|ab", "ab", {{0, 1}}},
        {"alternatives are tried in order at every position", "(a|ab)(c|bcd)(d*)", "abcd",
         {{0, 4}, {0, 1}, {1, 4}, {4, 4}}},
        {"a greedy repeat gives back one byte", "a*a", "aaa", {{0, 3}}},
        {"a greedy repeat gives back to the last b", "a.*b", "aXbYb", {{0, 5}}},
        {"plus needs one", "x+", "abc", {}},
        {"plus takes all it can", "[0-9]+", "ab123c", {{2, 5}}},
        {"the last pass of a repeated group wins", "(ab)*c", "ababc", {{0, 5}, {2, 4}}},
        {"an earlier iteration's group stays when the last skipped it", "((a)|b)*", "ab", {{0, 2}, {1, 2}, {0, 1}}},
        {"a group repeated zero times stays null", "(ab)*c", "c", {{0, 1}, NO_SPAN}},
        {"a group in the alternative not taken stays null", "(a)|(b)", "b", {{0, 1}, NO_SPAN, {0, 1}}},
        {"an option tries its atom first", "(x)?x", "xx", {{0, 2}, {0, 1}}},
        {"an option gives way when the rest needs the byte", "(x)?x", "x", {{0, 1}, NO_SPAN}},
        {"an option's group that is skipped stays null", "(x)?y", "y", {{0, 1}, NO_SPAN}},
        {"x? matches the empty text", "x?", "", {{0, 0}}},
        {"a repeated group takes one more pass before leaving", "(a|b)*c", "abac", {{0, 4}, {2, 3}}},
        {"plus on a group repeats and keeps the last pass", "(ab)+", "xababy", {{1, 5}, {3, 5}}},
        {"an empty alternative matches at the first position", "a|", "b", {{0, 0}}},
        {"a bar alone matches the empty string", "|", "x", {{0, 0}}},
        {"the look-ahead byte does not lose a match", "a*ab", "aaab", {{0, 4}}},
        {"a repeat before a group finds the group's literal", "a*(b)", "aab", {{0, 3}, {2, 3}}},
        {"a repeat before a group that is an option", "a*(b)?c", "aac", {{0, 3}, NO_SPAN}},
        {"an escaped dot is a literal dot", "a\\.b", "axb a.b", {{4, 7}}},
        {"braces are plain text", "a{2}", "aa a{2}", {{3, 7}}},
        {"a set excluding a byte never matches the end", "a[^x]", "a", {}},
        {"a negated set takes a top byte", "[^a]", "a\xff", {{1, 2}}},
        {"top bytes in a run", "\xe9+", "a\xe9\xe9" "b", {{1, 3}}},
        {"top bytes as the start character", "\xe9t\xe9", "x\xe9t\xe9", {{1, 4}}},
        {"top bytes in a range", "[\xe0-\xef]+", "a\xe0\xe5\xf0", {{1, 3}}},
        {"top bytes in the required text", ".*\xe9\xe9", "ab\xe9\xe9", {{0, 4}}},
        {"the required text is found after false starts", "a*bc.de", "bcxdf bcXde", {{6, 11}}},
        {"a leading .* matches from the first position", ".*b", "aab", {{0, 3}}},
        {"a leading .* that fails at the start fails everywhere", ".*b$", "aabx", {}},
        {"alternatives of words, leftmost by position", "cat|dog|bird", "a bird, a dog", {{2, 6}}},
        {"an option at the start leaves later starts open", "x?ab", "zzab", {{2, 4}}},
        {"a start-of-text anchor inside a group", "(^a|b)c", "xbc", {{1, 3}, {1, 2}}},
        {"an end anchor inside a group before more pattern", "a($|b)", "ab a", {{0, 2}, {1, 2}}},
        {"nine groups, nested", "(((((((((a)))))))))", "a",
         {{0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}, {0, 1}}},
        {"a group's start never lies after its end in a loop", "(a|ab)*c", "abac", {{0, 4}, {2, 3}}},
        {"a backslash in a set matches a backslash", "[\\]+", "a\\\\b", {{1, 3}}},
        {"a star of a literal byte counts only that byte", "xa*", "xaab", {{0, 3}}},
        {"a star of a set", "[ab]*c", "abbac", {{0, 5}}},
        {"a star of a negated set", "\"[^\"]*\"", "say \"hi\" now", {{4, 8}}},
        {"groups are numbered by their opening parentheses", "(a(b)c)(d)", "xabcd", {{1, 5}, {1, 4}, {2, 3}, {4, 5}}},
        {"a range reaching into the top bytes", "[a-\xe9]+", "A\xe9z", {{1, 3}}},
        {"a leading repeat finds a later run after a failed one", "[0-9]+x", "12 34x", {{3, 6}}},
        {"a leading star retries after the run it took", "y*z", "yyxyz", {{3, 5}}},
        {"a leading star matches empty where the run ends", "b*$", "bba", {{3, 3}}},
        {"a leading repeat of a literal byte", "a+b", "aacaab", {{3, 6}}},
        {"the rest of the pattern is tried inside a run", "[a-z]*ab", "xxaxab", {{0, 6}}},
        {"a leading repeat gives back into the run", "[0-9]+5", "123456", {{0, 5}}},
        // Where the bounded walk's memo passes over positions of a run that a repeat entered before.
        {"a plus after a star over the same run ends at its end", "a*a+c", "aac", {{0, 3}}},
        {"a plus after a star gives back to a later literal", "a*a+ac", "aaac", {{0, 4}}},
        {"three repeats over one run, the last needing a byte", "[a-z]*[a-z]*[a-z]+d", "xaaad", {{0, 5}}},
        {"a repeated group that ends in a repeat", "([ab]*b)*c", "abbabc", {{0, 6}, {0, 5}}},
        {"a repeated group met again inside its own run", "(a*b)+a+c", "aabaab aabaac", {{7, 13}, {7, 10}}},
    };
    // Every walk: the automatic one, the recursive one alone, and the bounded one from the first attempt.
    for (WalkChoice walk : {WALK_AUTOMATIC, WALK_RECURSIVE, WALK_BOUNDED}) {
        regsetwalk(walk);
        for (const MatchCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", walk " + std::to_string(walk));
            regexp *record = compile_or_fail(c.pattern);
            if (record == nullptr) continue;
            int found = 0;
            std::string printed = printed_by([&] { found = regsearch(record, c.text.c_str()); });
            EXPECT_EQ(printed, "");
            EXPECT_EQ(found, c.slots.empty() ? 0 : 1);
            for (int slot = 0; found == 1 && slot < GROUP_LIMIT; ++slot) {
                Span expected = c.slots.empty() || slot >= int(c.slots.size()) ? NO_SPAN : c.slots[size_t(slot)];
                EXPECT_EQ(slot_span(record, slot, c.text.c_str()), expected) << "slot " << slot;
            }
            std::free(record);
        }
    }
    regsetwalk(WALK_AUTOMATIC);
}

void fill_slots(regexp *record, const char *marker) {
    for (int slot = 0; slot < GROUP_LIMIT; ++slot) {
        record->group_start[slot] = marker;
        record->group_end[slot] = marker + 1;
    }
}

bool slots_hold(const regexp *record, const char *marker) {
    for (int slot = 0; slot < GROUP_LIMIT; ++slot) {
        if (record->group_start[slot] != marker || record->group_end[slot] != marker + 1) return false;
    }
    return true;
}

bool slots_null(const regexp *record) {
    for (int slot = 0; slot < GROUP_LIMIT; ++slot) {
        if (record->group_start[slot] != nullptr || record->group_end[slot] != nullptr) return false;
    }
    return true;
}

TEST(RegexMatch, ASearchWithoutAnAttemptLeavesTheSlotsAlone) {
    static const char marker[] = "previous";
    struct {
        const char *name;
        const char *pattern;
        const char *text;
        bool attempted;
    } cases[] = {
        {"the required text is missing", ".*xyz", "abcxy", false},
        {"the start character is missing", "xyz", "abc", false},
        {"the start character occurs but the attempt fails", "xyz", "axb", true},
        {"an anchored pattern always makes its one attempt", "^b", "ab", true},
        {"a pattern without hints attempts everywhere", "a|b", "xyz", true},
        {"an empty text is still attempted", "a|b", "", true},
        {"a literal every match needs is missing, without hints", "[0-9]+x", "123", true},
        {"a group first, its required literal missing", "(a|b)c", "ab", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        regexp *record = compile_or_fail(c.pattern);
        if (record == nullptr) continue;
        fill_slots(record, marker);
        EXPECT_EQ(regsearch(record, c.text), 0);
        EXPECT_TRUE(c.attempted ? slots_null(record) : slots_hold(record, marker));
        std::free(record);
    }
}

TEST(RegexMatch, BadArgumentsAreReportedWithoutAnAttempt) {
    static const char marker[] = "previous";
    regexp *record = compile_or_fail("a");
    ASSERT_NE(record, nullptr);
    fill_slots(record, marker);
    int found = 1;
    EXPECT_EQ(printed_by([&] { found = regsearch(nullptr, "a"); }), report_line("NULL parameter"));
    EXPECT_EQ(found, 0);
    EXPECT_EQ(printed_by([&] { found = regsearch(record, nullptr); }), report_line("NULL parameter"));
    EXPECT_EQ(found, 0);
    regexp_code(record)[0] = 0x9B;
    EXPECT_EQ(printed_by([&] { found = regsearch(record, "a"); }), report_line("corrupted program"));
    EXPECT_EQ(found, 0);
    EXPECT_TRUE(slots_hold(record, marker));
    std::free(record);
}

// Damage done to one byte of a compiled program, and what a search over `text` then prints and returns.
struct DamageCase {
    const char *name;
    const char *pattern;
    size_t offset;       // code byte to overwrite (0 is the magic byte)
    unsigned char value;
    const char *text;
    std::string printed;
    int found;
};

TEST(RegexMatch, DamagedProgramsAreReportedAndFailOnlyTheirPath) {
    // Offsets: "abc" is ALT@1, LITERAL@4, END@11. "a|b": ALT@1, LITERAL a@4, ALT@9, LITERAL b@12, END@17.
    // "xa*b" and "xa+b": ALT@1, LITERAL x@4, repeat@9, its operand LITERAL a@12, LITERAL b@17, END@22.
    // "(a)": ALT@1, OPEN@4, ALT@7, LITERAL a@10, CLOSE@15, END@18; "(x)y" the same, then LITERAL y@18, END@23.
    // "(a|b)c": ALT@1, OPEN@4, ALT@7, LITERAL a@10, ALT@15, LITERAL b@18, CLOSE@23, LITERAL c@26, END@31.
    // "a*b$": ALT@1, STAR@4, its operand LITERAL a@7, LITERAL b@12, LINE_END@17, END@20.
    const std::string memory = report_line("memory corruption");
    const std::string pointers = report_line("corrupted pointers");
    const std::string foulup = report_line("internal foulup");
    const DamageCase cases[] = {
        {"an unknown kind", "abc", 4, 15, "abc", memory, 0},
        {"kind 12", "abc", 4, 12, "abc", memory, 0},
        {"kind 20, a group 0 that does not exist", "abc", 4, 20, "abc", memory, 0},
        {"kind 30, a group 0 that does not exist", "abc", 4, 30, "abc", memory, 0},
        {"a kind above 39", "abc", 4, 40, "abc", memory, 0},
        {"each attempt meets the damage again", "abc", 4, 200, "abcab", memory + memory, 0},
        {"damage in the first alternative leaves the second", "a|b", 4, 15, "b", memory, 1},
        {"a literal without follower", "abc", 6, 0, "abc", pointers, 0},
        {"a literal without follower that fails first says nothing", "abc", 6, 0, "abd", "", 0},
        {"a single alternative without follower", "abc", 3, 0, "abc", pointers, 0},
        {"a group's open node without follower, at both positions", "(a)", 6, 0, "a", pointers + pointers, 0},
        {"a star whose operand is not one byte counts none", "xa*b", 12, NODE_EMPTY, "xb", foulup, 1},
        {"a star with a bad operand gives no bytes", "xa*b", 12, NODE_EMPTY, "xab", foulup, 0},
        {"a plus whose operand is not one byte fails", "xa+b", 12, NODE_EMPTY, "xab", foulup, 0},
        {"a repeat without follower", "xa*b", 11, 0, "xab", pointers, 0},
        // Damage that a literal every match needs would hide from the search.
        {"damage inside a group, met at every position", "(x)y", 10, 12, "abc", memory + memory + memory + memory, 0},
        {"a link past the literal after a group matches without it", "(a|b)c", 12, 21, "a", "", 1},
        {"a link past the required text matches after its last occurrence", "a*b$", 6, 13, "bxx", "", 1},
    };
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.name);
        regexp *record = compile_or_fail(c.pattern);
        if (record == nullptr) continue;
        regexp_code(record)[c.offset] = c.value;
        int found = -1;
        std::string printed = printed_by([&] { found = regsearch(record, c.text); });
        EXPECT_EQ(printed, c.printed);
        EXPECT_EQ(found, c.found);
        std::free(record);
    }
}

// Runs `action` on a thread of its own with a stack of `bytes`, the least a system thread may have.
template <typename Action>
void on_small_stack(size_t bytes, Action action) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    auto run = [](void *argument) -> void * {
        (*static_cast<Action *>(argument))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, &action), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
}

struct LongCase {
    const char *pattern;
    std::string text;
    Span match;  // NO_SPAN: no match
};

std::string runs_of(size_t length, size_t run, char run_byte, char between) {
    std::string text;
    while (text.size() < length) {
        text.append(run, run_byte);
        text += between;
    }
    text.resize(length);
    return text;
}

// Repetitions of groups over long data, and patterns that backtrack exponentially or with a high power of
// the text in a plain backtracker (the recursive walk alone gives up on them at its old bounds), on texts
// of the longest registry data: each finds the exact match, prints nothing, stays within its step bound,
// and does so on a 64 KiB thread stack.
TEST(RegexMatch, CostlySearchesFinishExactlyWithinTheirBoundOnAnyStack) {
    const size_t n = 4095;
    const std::vector<LongCase> cases = {
        {"(a|b)*c", std::string(n, 'a') + "c", {0, long(n + 1)}},
        {"((a)|b)*$", std::string(n, 'a'), {0, long(n)}},
        {"((a|b)(a|b))*c", std::string(n - 1, 'b') + "c", {0, long(n)}},
        {"(a|b)+c", std::string(100000, 'a') + "c", {0, 100001}},
        {"a(a|a)*.*Xz", "Xz" + runs_of(n - 2, 19, 'a', 'c'), NO_SPAN},
        {"q[a-z]*[a-z]*[a-z]*dX", "q" + std::string(n - 1, 'a'), NO_SPAN},
        {"(x+x+)+y", std::string(n - 1, 'x') + "z", NO_SPAN},
        {"(a|a)*$", runs_of(n, 20, 'a', 'b'), {long(n), long(n)}},
        {"(a|a)*b", runs_of(n - 1, 20, 'a', 'c') + "b", {long(n) - 21, long(n)}},
        {"(a+)+b", runs_of(n - 1, 20, 'a', 'c') + "b", {long(n) - 21, long(n)}},
        {"(a|aa)*c", runs_of(n - 1, 24, 'a', 'b') + "c", {long(n) - 20, long(n)}},
        {"(a*b|[ab]*c)*d", runs_of(n - 1, 7, 'a', 'b') + "d", {long(n) - 1, long(n)}},
        {"(((a*b)*c)*d)*e", runs_of(n - 1, 5, 'a', 'b') + "e", {long(n) - 1, long(n)}},
    };
    auto search_all = [&] {
        for (const LongCase &c : cases) {
            SCOPED_TRACE(c.pattern);
            regexp *record = compile_or_fail(c.pattern);
            if (record == nullptr) continue;
            int found = -1;
            EXPECT_EQ(printed_by([&] { found = regsearch(record, c.text.c_str()); }), "");
            EXPECT_EQ(found, c.match == NO_SPAN ? 0 : 1);
            if (found == 1) {
                EXPECT_EQ(slot_span(record, 0, c.text.c_str()), c.match);
            }
            EXPECT_LE(reglastsearchsteps(), regsearchstepbound(record, c.text.size()));
            std::free(record);
        }
    };
    on_small_stack(64 << 10, search_all);
}

// A program damaged by hand gets no memo: it is walked by the rules, and a walk that would never end is
// stopped by a guard, with a message, once.
TEST(RegexMatch, ADamagedProgramThatLoopsIsStoppedOnce) {
    // "abc" is ALT@1, LITERAL abc@4 (to 11), END@11; the first six bytes of the literal become a loop of
    // two nodes that take nothing, one of them a group node (which the walk must remember) or not.
    struct LoopCase {
        const char *name;
        int first_kind;
        const char *message;
    };
    const LoopCase cases[] = {
        {"a loop through a group node fills the stack", NODE_GROUP_OPEN + 1, "recursion too deep"},
        {"a loop of empty nodes runs on", NODE_EMPTY, "backtracking limit reached"},
    };
    for (const LoopCase &c : cases) {
        SCOPED_TRACE(c.name);
        regexp *record = compile_or_fail("abc");
        if (record == nullptr) continue;
        unsigned char *code = regexp_code(record);
        const unsigned char loop[] = {static_cast<unsigned char>(c.first_kind), 0, 3, NODE_LOOP_BACK, 0, 3};
        std::memcpy(code + 4, loop, sizeof loop);
        int found = -1;
        EXPECT_EQ(printed_by([&] { found = regsearch(record, "abc"); }), report_line(c.message));
        EXPECT_EQ(found, 0);
        std::free(record);
    }
}

TEST(RegexMatch, AQuadraticSearchOverLongDataFinishes) {
    // Every start position walks to the end and back before the empty match at the terminator.
    regexp *record = compile_or_fail("(a|b)*$");
    ASSERT_NE(record, nullptr);
    std::string text(4096, 'a');
    text += 'c';
    int found = 0;
    EXPECT_EQ(printed_by([&] { found = regsearch(record, text.c_str()); }), "");
    EXPECT_EQ(found, 1);
    EXPECT_EQ(slot_span(record, 0, text.c_str()), (Span{4097, 4097}));
    std::free(record);
}

TEST(RegexMatch, ARecordCompiledWhereAnotherWasFreedIsSearchedAfresh) {
    // Same size, so the allocator is likely to hand back the same block; the second pattern must not be
    // searched with what the matcher worked out for the first.
    regexp *first = compile_or_fail("ab|cd");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(regsearch(first, "xxcd"), 1);
    std::free(first);
    regexp *second = compile_or_fail("xy|zw");
    ASSERT_NE(second, nullptr);
    static const char text[] = "aazw";
    EXPECT_EQ(regsearch(second, text), 1);
    EXPECT_EQ(slot_span(second, 0, text), (Span{2, 4}));
    std::free(second);
}

// Patterns from a small grammar (groups at most two deep, nine at most) and texts over the alphabet their
// literals use, some of them long runs, for the test below. Deterministic: xorshift with a fixed seed.
using engine_test::RandomSource;

std::string random_choice(RandomSource *random, int depth, int *groups);

std::string random_atom(RandomSource *random, int depth, int *groups) {
    static const char *const atoms[] = {"a", "b", "ab", "ba", "abc", ".", "[ab]", "[^a]", "[a-c]", "\\.", "^", "$", "c"};
    if (depth < 2 && *groups < 9 && random->next(4) == 0) {
        ++*groups;
        return "(" + random_choice(random, depth + 1, groups) + ")";
    }
    return atoms[random->next(sizeof atoms / sizeof atoms[0])];
}

std::string random_choice(RandomSource *random, int depth, int *groups) {
    std::string out;
    unsigned alternatives = 1 + (random->next(3) == 0 ? random->next(3) : 0);
    for (unsigned i = 0; i < alternatives; ++i) {
        if (i > 0) out += '|';
        unsigned pieces = 1 + random->next(4);
        for (unsigned j = 0; j < pieces; ++j) {
            out += random_atom(random, depth, groups);
            static const char *const quantifiers[] = {"", "", "", "*", "+", "?"};
            out += quantifiers[random->next(6)];
        }
    }
    return out;
}

// Long texts only for patterns with few repeats and no repeated group. The others backtrack exponentially
// or with a high power of the length on runs of the bytes they repeat over, so they get at most 12.
std::string random_text(RandomSource *random, bool long_allowed) {
    static const char alphabet[] = "aaabbbc.x";
    std::string text;
    unsigned length = !long_allowed ? random->next(13) : random->next(3) == 0 ? 100 + random->next(200) : random->next(24);
    bool runs = random->next(2) == 0;
    while (text.size() < length) {
        char c = alphabet[random->next(sizeof alphabet - 1)];
        text.append(runs ? 1 + random->next(30) : 1, c);
    }
    text.resize(length);
    return text;
}

TEST(RegexMatch, TheSpeedUpsAndTheBoundedWalkFindWhatThePlainWalkFinds) {
    RandomSource random{0x0b5e55ed5eedULL};
    int compared = 0;
    int matched = 0;
    std::string printed = printed_by([&] {
        for (int i = 0; i < 12000; ++i) {
            int groups = 0;
            std::string pattern = random_choice(&random, 0, &groups);
            regexp *record = regcompile(pattern.c_str());
            if (record == nullptr) continue;
            bool repeated_group = pattern.find(")*") != std::string::npos || pattern.find(")+") != std::string::npos;
            long repeats = std::count(pattern.begin(), pattern.end(), '*') + std::count(pattern.begin(), pattern.end(), '+');
            for (int t = 0; t < 6; ++t) {
                std::string text = random_text(&random, !repeated_group && repeats <= 2);
                // The reference: the recursive walk alone, by the rules.
                regsetplainwalk(true);
                regsetwalk(WALK_RECURSIVE);
                int plain = regsearch(record, text.c_str());
                regsetwalk(WALK_AUTOMATIC);
                std::vector<Span> plain_slots;
                for (int slot = 0; slot < GROUP_LIMIT; ++slot) plain_slots.push_back(slot_span(record, slot, text.c_str()));
                regsetplainwalk(false);
                ++compared;
                // With the speed-ups, and in the bounded walk from the first attempt (with its own).
                for (WalkChoice walk : {WALK_AUTOMATIC, WALK_BOUNDED}) {
                    regsetwalk(walk);
                    int fast = regsearch(record, text.c_str());
                    regsetwalk(WALK_AUTOMATIC);
                    if (walk == WALK_AUTOMATIC) matched += fast;
                    ASSERT_EQ(fast, plain) << pattern << " on " << text << ", walk " << walk;
                    for (int slot = 0; slot < GROUP_LIMIT; ++slot) {
                        ASSERT_EQ(slot_span(record, slot, text.c_str()), plain_slots[size_t(slot)])
                            << pattern << " on " << text << ", slot " << slot << ", walk " << walk;
                    }
                }
            }
            std::free(record);
        }
    });
    regsetplainwalk(false);
    // Refusals print their reasons; nothing else may be printed.
    EXPECT_EQ(printed.find("recursion too deep"), std::string::npos);
    EXPECT_EQ(printed.find("backtracking limit"), std::string::npos);
    EXPECT_GT(compared, 10000);
    EXPECT_GT(matched, compared / 4);
    EXPECT_LT(matched, compared - compared / 10);
}

TEST(RegexMatch, TheMatcherNeverWritesTheText) {
    regexp *record = compile_or_fail("(a|b)*c");
    ASSERT_NE(record, nullptr);
    const std::string original = "xxabacyy";
    std::string text = original;
    EXPECT_EQ(regsearch(record, text.c_str()), 1);
    EXPECT_EQ(text, original);
    std::free(record);
}

}  // namespace

// regsearchwithin: the bounds are part of the match. A match that is not whole gives way to another path at
// the same start before a later start is tried, in every walk.
TEST(RegexMatch, BoundedSearchesFindTheLeftmostMatchThatKeepsItsBounds) {
    struct BoundsCase {
        const char *name;
        const char *pattern;
        const char *text;
        RegexpBounds bounds;
        Span match;  // NO_SPAN: none
    };
    const BoundsCase cases[] = {
        {"a word inside a longer word is passed over for a later whole one", "cat", "concat cat", REGEXP_WORD, {7, 10}},
        {"a word may stand between punctuation", "cat", "(cat).", REGEXP_WORD, {1, 4}},
        {"the underscore and digits are word bytes", "cat", "cat_1 cat2 cat", REGEXP_WORD, {11, 14}},
        {"a UTF-8 letter is a word byte", "M\xc3\xbcll", "M\xc3\xbcller", REGEXP_WORD, NO_SPAN},
        {"a shorter alternative gives way to a longer one at the same start", "ab|abc", "abc d", REGEXP_WORD, {0, 3}},
        {"a repeat gives bytes back to end on a word's end", "a.*b", "ab.abx", REGEXP_WORD, {0, 2}},
        {"a match of no word bytes needs non-word bytes around it", "-", "a-b - c", REGEXP_WORD, {4, 5}},
        {"an empty match needs no word byte on either side", "x*", "a.", REGEXP_WORD, {2, 2}},
        {"^ still holds only at the start of the text", "^cat", "cat cat", REGEXP_WORD, {0, 3}},
        {"^ fails after the start", "^cat", "cats cat", REGEXP_WORD, NO_SPAN},
        {"whole: the text from its start to its end", "ab|abc", "abc", REGEXP_WHOLE, {0, 3}},
        {"whole: a match that ends early is no whole match", "a+", "aab", REGEXP_WHOLE, NO_SPAN},
        {"whole: a match that starts late is no whole match", "b", "ab", REGEXP_WHOLE, NO_SPAN},
        {"whole: an empty text", "a*", "", REGEXP_WHOLE, {0, 0}},
        {"anywhere is regsearch", "cat", "concat", REGEXP_ANYWHERE, {3, 6}},
    };
    for (const BoundsCase &c : cases) {
        regexp *record = compile_or_fail(c.pattern);
        for (WalkChoice walk : {WALK_AUTOMATIC, WALK_BOUNDED, WALK_RECURSIVE}) {
            regsetwalk(walk);
            int found = regsearchwithin(record, c.text, c.bounds);
            regsetwalk(WALK_AUTOMATIC);
            EXPECT_EQ(found, c.match.start >= 0 ? 1 : 0) << c.name << ", walk " << walk;
            if (found) {
                EXPECT_EQ(slot_span(record, 0, c.text), c.match) << c.name << ", walk " << walk;
            }
        }
        std::free(record);
    }
    // The bounds end with the call: a plain search afterwards finds the unbounded match.
    regexp *cat = compile_or_fail("cat");
    ASSERT_EQ(regsearch(cat, "concat"), 1);
    EXPECT_EQ(slot_span(cat, 0, "concat"), (Span{3, 6}));
    std::free(cat);
}

// The same over random patterns and texts, against std::regex (ECMAScript, whose leftmost-first order is the
// engine's): a word match is the first start with no word byte before it where the pattern, followed by a
// look-ahead for a non-word byte, matches; a whole match is regex_match.
TEST(RegexMatch, BoundedSearchesAgreeWithStdRegex) {
    RandomSource random{0x5eed0f0b0dULL};
    int compared = 0, matched = 0;
    for (int i = 0; i < 4000; ++i) {
        int groups = 0;
        std::string pattern = random_choice(&random, 0, &groups);
        std::regex word_form, whole_form;
        try {
            word_form = std::regex("(?:" + pattern + ")(?![A-Za-z0-9_])");
            whole_form = std::regex(pattern);
        } catch (const std::regex_error &) {
            continue;  // a form ECMAScript refuses, such as a repeated ^
        }
        regexp *record = nullptr;
        printed_by([&] { record = regcompile(pattern.c_str()); });  // refusals print their reasons
        if (record == nullptr) continue;
        for (int t = 0; t < 6; ++t) {
            std::string text = random_text(&random, false);
            Span expected = NO_SPAN;
            for (size_t start = 0; start <= text.size() && expected.start < 0; ++start) {
                if (start > 0 && regwordbyte(static_cast<unsigned char>(text[start - 1]))) continue;
                std::smatch found;
                auto flags = std::regex_constants::match_continuous |
                             (start > 0 ? std::regex_constants::match_prev_avail : std::regex_constants::match_default);
                if (std::regex_search(text.cbegin() + long(start), text.cend(), found, word_form, flags))
                    expected = Span{long(start), long(start + size_t(found.length(0)))};
            }
            const bool whole = std::regex_match(text, whole_form);
            for (WalkChoice walk : {WALK_AUTOMATIC, WALK_BOUNDED}) {
                regsetwalk(walk);
                int word_found = regsearchwithin(record, text.c_str(), REGEXP_WORD);
                Span word_span = slot_span(record, 0, text.c_str());
                int whole_found = regsearchwithin(record, text.c_str(), REGEXP_WHOLE);
                regsetwalk(WALK_AUTOMATIC);
                ASSERT_EQ(word_found, expected.start >= 0 ? 1 : 0) << pattern << " on " << text << ", walk " << walk;
                if (word_found) {
                    ASSERT_EQ(word_span, expected) << pattern << " on " << text << ", walk " << walk;
                }
                ASSERT_EQ(whole_found, whole ? 1 : 0) << pattern << " on " << text << ", walk " << walk;
            }
            ++compared;
            matched += expected.start >= 0;
        }
        std::free(record);
    }
    EXPECT_GT(compared, 10000);
    EXPECT_GT(matched, compared / 10);
}

// regsearchfrom: the leftmost match from a position on, with ^, $ and the word bounds judged on the whole
// text; what a global replacement steps through. Against std::regex from each position (match_prev_avail
// makes ^ fail there and lets a word bound see the byte before), in every walk and bound.
TEST(RegexMatch, SearchesFromAPositionAgreeWithStdRegex) {
    const struct {
        const char *name;
        const char *pattern;
        const char *text;
        size_t from;
        RegexpBounds bounds;
        Span match;
    } cases[] = {
        {"^ holds only at the start of the text", "^a", "aaa", 1, REGEXP_ANYWHERE, NO_SPAN},
        {"$ holds at the end from anywhere", "a$", "aaa", 1, REGEXP_ANYWHERE, {2, 3}},
        {"a required text before the position is not found", "abc", "abc ab", 1, REGEXP_ANYWHERE, NO_SPAN},
        {"the byte before the position ends no word", "cat", "xcat cat", 1, REGEXP_WORD, {5, 8}},
        {"a whole match begins at the start alone", "a*", "aa", 1, REGEXP_WHOLE, NO_SPAN},
        {"an empty match at the terminator", "x*", "ab", 2, REGEXP_ANYWHERE, {2, 2}},
        {"a start byte from the position on", "b.", "b1b2", 1, REGEXP_ANYWHERE, {2, 4}},
    };
    for (const auto &c : cases) {
        regexp *record = compile_or_fail(c.pattern);
        for (WalkChoice walk : {WALK_AUTOMATIC, WALK_BOUNDED, WALK_RECURSIVE}) {
            regsetwalk(walk);
            int found = regsearchfrom(record, c.text, c.text + c.from, c.bounds);
            regsetwalk(WALK_AUTOMATIC);
            EXPECT_EQ(found, c.match.start >= 0 ? 1 : 0) << c.name << ", walk " << walk;
            if (found) {
                EXPECT_EQ(slot_span(record, 0, c.text), c.match) << c.name << ", walk " << walk;
            }
        }
        std::free(record);
    }

    RandomSource random{0xf0115eedULL};
    int compared = 0, matched = 0;
    for (int i = 0; i < 1500; ++i) {
        int groups = 0;
        std::string pattern = random_choice(&random, 0, &groups);
        std::regex plain_form, word_form;
        try {
            plain_form = std::regex(pattern);
            word_form = std::regex("(?:" + pattern + ")(?![A-Za-z0-9_])");
        } catch (const std::regex_error &) {
            continue;
        }
        regexp *record = nullptr;
        printed_by([&] { record = regcompile(pattern.c_str()); });
        if (record == nullptr) continue;
        for (int t = 0; t < 3; ++t) {
            std::string text = random_text(&random, false);
            for (size_t from = 1; from <= text.size(); ++from) {
                auto prev = std::regex_constants::match_prev_avail;
                Span plain = NO_SPAN, word = NO_SPAN;
                std::smatch found;
                if (std::regex_search(text.cbegin() + long(from), text.cend(), found, plain_form, prev))
                    plain = Span{long(from) + long(found.position(0)),
                                 long(from) + long(found.position(0) + found.length(0))};
                for (size_t start = from; start <= text.size() && word.start < 0; ++start) {
                    if (regwordbyte(static_cast<unsigned char>(text[start - 1]))) continue;
                    if (std::regex_search(text.cbegin() + long(start), text.cend(), found, word_form,
                                          prev | std::regex_constants::match_continuous))
                        word = Span{long(start), long(start + size_t(found.length(0)))};
                }
                for (WalkChoice walk : {WALK_AUTOMATIC, WALK_BOUNDED}) {
                    regsetwalk(walk);
                    int plain_found = regsearchfrom(record, text.c_str(), text.c_str() + from, REGEXP_ANYWHERE);
                    Span plain_span = slot_span(record, 0, text.c_str());
                    int word_found = regsearchfrom(record, text.c_str(), text.c_str() + from, REGEXP_WORD);
                    Span word_span = slot_span(record, 0, text.c_str());
                    regsetwalk(WALK_AUTOMATIC);
                    const std::string where = pattern + " on " + text + " from " + std::to_string(from);
                    ASSERT_EQ(plain_found, plain.start >= 0 ? 1 : 0) << where << ", walk " << walk;
                    if (plain_found) {
                        ASSERT_EQ(plain_span, plain) << where << ", walk " << walk;
                    }
                    ASSERT_EQ(word_found, word.start >= 0 ? 1 : 0) << where << ", word, walk " << walk;
                    if (word_found) {
                        ASSERT_EQ(word_span, word) << where << ", word, walk " << walk;
                    }
                }
                ++compared;
                matched += plain.start >= 0;
            }
        }
        std::free(record);
    }
    EXPECT_GT(compared, 3000);
    EXPECT_GT(matched, compared / 10);
}

// The search's fast paths against the plain walk: a program that is one literal, one that begins with a
// literal run, a run at a fixed distance from the start, a fixed width before `$`, a choice of literals,
// and shapes just short of each (a repeat, a choice or a group in the fixed part). Every search kind, from
// every position, with and without a folding; after a failed search the slots must be left as the plain
// walk leaves them (cleared once it made an attempt, else as they were), but under a word bound, where the
// plain walk also attempts at the positions that the scan for first bytes passes over.
TEST(RegexMatch, TheFastPathsFindWhatThePlainWalkFinds) {
    static RegexpFolding ascii{};
    for (int byte = 0; byte < 256; ++byte)
        ascii.single[byte] = static_cast<unsigned char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
    static const char marker[] = "previous";
    const char *const patterns[] = {
        "exe", "e", "\\.exe$", "[a-z]\\.exe$", "x.e$", "(e)xe$", "ex*e$", "ab|a", "exe|xe|e", "a|ab|abc",
        "[A-Z]:\\\\pro", "[a-z]:\\\\pro", ".:\\\\p", "(a|b):\\\\p", "a*:\\\\p", "[a-z][0-9]ab", "\\{[0-9a-f][0-9a-f]-\\}",
        "exe(x|y)", "e(x)e", "ab.*c", "a|b|", "$", "Pro|pro",
        "[0-9]+\\.[0-9]+", "[^a-c]x", "([^.]*)\\.e[x-z]e", "[a-f]*[^a-f]", "c:\\\\pro", "a\\.exe",
        "\\.ex(e)", "p\\.*e$", "\\:\\\\p", "pro|xe|PRO|c:", "xe$", "e\\.exe$", "x.e", "\\.[^x]", "A[^b].",
        "[a-z]:\\\\p[a-r]o", ".x[0-9]",
    };
    const char *const texts[] = {
        "", "exe", "a.exe", "A.EXE", "x.exe.exe", "setup.exe is c:\\pro", "C:\\PRO c:\\pro", "ab abc",
        "xexee", "{a9-}{A9-}", "z9ab Z9AB", "abxc", "e", "exey", ".:\\p", "pro Pro", "v1. 2.10 cX",
        "c:\\pzo c:\\pro", "ax bx1",
    };
    // Each search also runs with another record's plan in hand (as when a caller searches many records in
    // turn), and, where it is a plain regsearch, by regsearch and with the length given. The rival is no
    // single literal, so that its search makes a plan.
    regexp *rival = regcompile("zq+");
    ASSERT_NE(rival, nullptr);
    for (const char *pattern : patterns) {
        for (const RegexpFolding *folding : {static_cast<const RegexpFolding *>(nullptr), static_cast<const RegexpFolding *>(&ascii)}) {
            regexp *record = regcompilefolded(pattern, folding);
            ASSERT_NE(record, nullptr) << pattern;
            for (const char *text : texts) {
                size_t length = std::strlen(text);
                for (int bounds = REGEXP_ANYWHERE; bounds <= REGEXP_WHOLE; ++bounds) {
                    for (size_t from = 0; from <= length; ++from) {
                        enum { PLAIN, FAST, RIVAL_PLAN, WHOLE_TEXT, LENGTH_GIVEN, WAYS };
                        std::string outcomes[WAYS];
                        for (int way = PLAIN; way < WAYS; ++way) {
                            bool whole = way == WHOLE_TEXT || way == LENGTH_GIVEN;
                            if (whole && (bounds != REGEXP_ANYWHERE || from != 0)) continue;
                            regsetplainwalk(way == PLAIN);
                            if (way == RIVAL_PLAN) regsearch(rival, text);
                            fill_slots(record, marker);
                            int found = way == LENGTH_GIVEN ? regsearchlength(record, text, length)
                                        : way == WHOLE_TEXT ? regsearch(record, text)
                                                            : regsearchfrom(record, text, text + from,
                                                                            static_cast<RegexpBounds>(bounds));
                            std::string &out = outcomes[way];
                            bool kept = bounds != REGEXP_WORD && slots_hold(record, marker);
                            out = found ? "match" : kept ? "none, slots kept" : "none";
                            for (int slot = 0; found && slot < GROUP_LIMIT; ++slot) {
                                Span span = slot_span(record, slot, text);
                                out += " " + std::to_string(span.start) + "-" + std::to_string(span.end);
                            }
                        }
                        regsetplainwalk(false);
                        for (int way = FAST; way < WAYS; ++way) {
                            if (outcomes[way].empty()) continue;  // not made for these bounds
                            EXPECT_EQ(outcomes[way], outcomes[PLAIN])
                                << "/" << pattern << "/ on \"" << text << "\" from " << from << ", bounds " << bounds
                                << (folding ? ", folded" : "") << ", way " << way;
                        }
                    }
                }
            }
            std::free(record);
        }
    }
    std::free(rival);
}
