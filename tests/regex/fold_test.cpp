// Case-insensitive searching inside the engine (regcompilefolded) against lowercased copies: the system's
// folding (CharLowerA: ASCII and two-byte UTF-8 letters) and a code page's table of single bytes, on
// generated patterns and texts of mixed case, in every walk; then the cases where a folded byte depends on
// its neighbours, and the errors; and the block scan for a pair of a literal's bytes against its plain form.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "regex/folding.h"
#include "search/case_folding.h"
#include "tests/regex/engine_test_support.h"
#include "tests/regex/fold_oracle.h"

namespace {

using engine_test::printed_by;
using engine_test::RandomSource;

const fold_oracle::Lowercase SYSTEM_LOWERCASE = [](char *text) { CharLowerA(text); };

const RegexpFolding CODE_PAGE = fold_oracle::code_page_folding();
const fold_oracle::Lowercase CODE_PAGE_LOWERCASE = [](char *text) {
    for (; *text != '\0'; ++text) *text = static_cast<char>(CODE_PAGE.single[static_cast<unsigned char>(*text)]);
};

// Pieces of patterns and texts: letters in both cases of every script the folding knows, letters it leaves
// alone (İ, final ς), bytes of broken UTF-8 and Latin-1 bytes for the code page.
const char *const PATTERN_ATOMS[] = {
    "a", "B", "mi", "Soft", "\xC3\xA9", "\xC3\x89", "\xC3\x9C", "\xC3\x9F", "\xCE\xA3", "\xCF\x83", "\xD0\x94",
    "\xD0\xB4", "\xD0\x80", "\xD1\x90", "\xC4\xB0", "i", "\xC3", "\xA9", "\xD1", "\x90", "\xC9", "x", ".", "[a-z]",
    "[A-Z]", "[^b]", "[\xC3\xA9\xC3\x89]", "[\xD0\x90-\xD0\xAF]", "[\x80-\xBF]", "\\.", "\\\xC3\x89", "^", "$", " ",
};
const char *const TEXT_PIECES[] = {
    "a", "A", "b", "B", "mi", "MI", "soft", "SOFT", "\xC3\xA9", "\xC3\x89", "\xC3\xBC", "\xC3\x9C", "\xC3\x9F",
    "\xCF\x83", "\xCE\xA3", "\xCF\x82", "\xD0\xB4", "\xD0\x94", "\xD1\x90", "\xD0\x80", "\xC4\xB0", "i", "I", " ",
    "_", "\xC3", "\xA9", "\xD0", "\x80", "\xC9", "\xE9", ".", "x", "X", "1",
};

std::string random_piece(RandomSource &random, int depth);

std::string random_sequence(RandomSource &random, int depth) {
    std::string sequence;
    for (unsigned pieces = 1 + random.next(4); pieces > 0; --pieces) sequence += random_piece(random, depth);
    return sequence;
}

std::string random_piece(RandomSource &random, int depth) {
    std::string atom;
    if (depth < 2 && random.next(6) == 0) {
        atom = "(" + random_sequence(random, depth + 1);
        if (random.next(2) == 0) atom += "|" + random_sequence(random, depth + 1);
        atom += ")";
    } else {
        atom = PATTERN_ATOMS[random.next(sizeof PATTERN_ATOMS / sizeof *PATTERN_ATOMS)];
    }
    static const char *const QUANTIFIERS[] = {"", "", "", "*", "+", "?"};
    return atom + QUANTIFIERS[random.next(6)];
}

std::string random_text(RandomSource &random) {
    std::string text;
    for (unsigned pieces = random.next(14); pieces > 0; --pieces)
        text += TEXT_PIECES[random.next(sizeof TEXT_PIECES / sizeof *TEXT_PIECES)];
    return text;
}

// Generated patterns, each over generated texts and over texts that hold the pattern's own atoms in
// another case, in the automatic walk, the plain one and the bounded one.
void expect_agreement(const RegexpFolding *folding, const fold_oracle::Lowercase &lowercase, uint64_t seed) {
    RandomSource random{seed};
    const struct {
        bool plain;
        WalkChoice walk;
    } walks[] = {{false, WALK_AUTOMATIC}, {true, WALK_AUTOMATIC}, {false, WALK_BOUNDED}};
    int differences = 0;
    std::string first;
    printed_by([&] {
        for (int round = 0; round < 1500; ++round) {
            const auto &walk = walks[round % 3];
            regsetplainwalk(walk.plain);
            regsetwalk(walk.walk);
            std::string pattern = random_sequence(random, 0);
            for (int k = 0; k < 6; ++k) {
                std::string text = random_text(random);
                std::string found = fold_oracle::difference(pattern, text, folding, lowercase);
                if (!found.empty() && differences++ == 0) first = "/" + pattern + "/ on \"" + text + "\": " + found;
            }
        }
        regsetplainwalk(false);
        regsetwalk(WALK_AUTOMATIC);
    });
    EXPECT_EQ(differences, 0) << first;
}

TEST(CaseFolding, TheSystemsFoldingAgreesWithLowercasedCopies) {
    ASSERT_NE(case_folding_of_system(), nullptr);
    expect_agreement(case_folding_of_system(), SYSTEM_LOWERCASE, 0x666f6c64);
}

TEST(CaseFolding, ACodePagesTableAgreesWithLowercasedCopies) {
    expect_agreement(&CODE_PAGE, CODE_PAGE_LOWERCASE, 0x636f6465);
}

// Where a folded byte depends on the bytes beside it: lead bytes that change (Ѐ to ѐ, Σ to σ), a lone
// continuation or lead byte, a search that starts inside a letter, letters the folding leaves alone, sets
// of bytes of letters, word bounds beside letters, and the fast paths' literals and start bytes.
TEST(CaseFolding, BytesThatDependOnTheirNeighbours) {
    const struct {
        const char *pattern;
        const char *text;
    } cases[] = {
        {"\xD1", "x\xD0\x80"},             // the lead byte of Ѐ folds to ѐ's
        {"\xD0", "+\x90.\xD0\x80"},         // ... so it is not its own small form there
        {"a\xD0", "A\xD0\x80 a\xD0"},
        {"\xD1\x90$", "\xD0\x80"},
        {"\xCF\x83+", "\xCE\xA3\xCF\x83\xCE\xA3!"},
        {"\x83", "\xCE\xA3"},              // Σ's continuation byte folds with its lead
        {"\xA3", "\xCE\xA3 \xA3"},         // a lone continuation byte is not folded
        {"\xC3\xA9", "\xC3\xC3\x89"},      // a lead byte before a lead byte is alone
        {"\xC4\xB0", "\xC4\xB0 i"},        // İ is left as it is
        {"[\xD1\x90]+", "a\xD0\x80\xD0\x80"},
        {"[^\xA9]", "\xC3\x89"},
        {"m[\xC3\xBC]ller", "Angebot M\xC3\x9CLLER GmbH"},
        {"(\xD0\xB4|\xD0\x94)x", "\xD0\x94X"},
        {".*ller", "M\xC3\x9CLLER"},
        {"s.*\\.exe$", "C:\\SETUP.EXE"},
        {"^c:\\\\program", "C:\\Program Files"},
        {"windows|office|adobe", "MS OFFICE"},
        {"[a-z]:\\\\program", "\"D:\\PROGRAM"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},
    };
    for (const auto &c : cases) {
        std::string text = c.text;
        for (size_t at = 0; at <= text.size(); ++at) {
            EXPECT_EQ(fold_oracle::difference(c.pattern, text, case_folding_of_system(), SYSTEM_LOWERCASE), "")
                << c.pattern << " on " << c.text;
            text = text.substr(1) + text[0];  // every rotation, so that every byte is met at every edge
        }
    }
}

TEST(CaseFolding, ErrorsAreThoseOfTheLowercasedPattern) {
    // [Z-a] lowercases to [z-a], which is no range: refused as it was before the engine folded.
    EXPECT_EQ(printed_by([] { EXPECT_EQ(regcompilefolded("[Z-a]", case_folding_of_system()), nullptr); }),
              engine_test::report_line("invalid [] range"));
    RegexpFolding broken = CODE_PAGE;
    broken.single['Q'] = 0;  // would end a text early
    EXPECT_EQ(printed_by([&] { EXPECT_EQ(regcompilefolded("q", &broken), nullptr); }),
              engine_test::report_line("bad case folding"));
    RegexpFolding long_letter = *case_folding_of_system();
    long_letter.two_byte[0x130] = 'i';  // İ to an i of one byte would move every byte after it
    EXPECT_FALSE(regfoldingcheck(&long_letter));
}

}  // namespace

// The scans read whole aligned blocks (16 bytes with SSE2, 32 with AVX2), so each text is tried at every
// alignment within 64 bytes, with bytes after its terminator that would match (they must be ignored) and
// with first bytes that begin no match. Every form must agree with the plain one, which is what builds
// without SSE2 run; the AVX2 form is tested where the processor has it.
TEST(PairScan, TheBlockScanFindsWhatThePlainScanFinds) {
    RecordProperty("avx2", pair_find_has_avx2() ? "used" : "not on this processor");
    struct Literal {
        const char *text;
        bool masked;  // both cases of each letter
    };
    const Literal literals[] = {{"microsoft", true}, {"c:\\program files\\", true}, {"Ab", false},
                                {"x", true}, {"abcdefghijklmnopqrst", true}, {"a.e", false}};
    const char *const texts[] = {
        "", "m", "mi", "MICROSOFT", "xx Microsoft", "microsof", "mmmmmmmmmmmmmmmmmicrosoftmmmm",
        "C:\\PROGRAM FILES\\x", "c:\\program file", "aB Ab", "a", "X", "ABCDEFGHIJKLMNOPQRST",
        "abcdefghijklmnopqrsX abcdefghijklmnopqrst", "a.e a.E", "a-e",
        "C:\\Program Files (x86)\\Common Files\\microsof\\MICROSOFT Shared\\c:\\program files\\x",
    };
    const char *const tails[] = {"", "microsoft", "Ab", "abcdefghijklmnopqrst", "x"};
    alignas(32) char buffer[192];
    for (const Literal &literal : literals) {
        unsigned char mask[32] = {};
        size_t length = std::strlen(literal.text);
        for (size_t k = 0; k < length; ++k) {
            unsigned char byte = static_cast<unsigned char>(literal.text[k]);
            mask[k] = literal.masked && byte >= 'a' && byte <= 'z' ? 0x20 : 0;
        }
        PairFinder finder;
        pair_finder_make(&finder, literal.text, literal.masked ? mask : nullptr);
        for (const char *text : texts) {
            for (const char *tail : tails) {
                for (size_t offset = 0; offset < 64; ++offset) {
                    size_t text_length = std::strlen(text);
                    std::memset(buffer, 'm', sizeof buffer);
                    std::memcpy(buffer + offset, text, text_length + 1);
                    std::memcpy(buffer + offset + text_length + 1, tail, std::strlen(tail));
                    const char *start = buffer + offset;
                    for (size_t from = 0; from <= text_length; ++from) {
                        bool met_block = false, met_plain = false, met_sse2 = false, met_avx2 = false;
                        const char *block = pair_find(finder, start + from, &met_block);
                        const char *plain = pair_find_plain(finder, start + from, &met_plain);
                        const char *sse2 = pair_find_sse2(finder, start + from, &met_sse2);
                        const char *avx2 = pair_find_avx2(finder, start + from, &met_avx2);
                        // The oracle: the first position whose bytes, with the mask, are the literal's.
                        const char *expected = nullptr;
                        bool first_seen = false;
                        for (const char *at = start + from; *at != '\0' && expected == nullptr; ++at) {
                            size_t k = 0;
                            while (k < length && (static_cast<unsigned char>(at[k]) | mask[k]) ==
                                                     static_cast<unsigned char>(literal.text[k]))
                                ++k;
                            first_seen |= k > 0;
                            if (k == length) expected = at;
                        }
                        std::string where = std::string(literal.text) + " in \"" + text + "\" from " +
                                            std::to_string(from) + " at offset " + std::to_string(offset) +
                                            ", then \"" + tail + "\"";
                        EXPECT_EQ(plain, expected) << where;
                        EXPECT_EQ(block, expected) << where;
                        EXPECT_EQ(sse2, expected) << where;
                        EXPECT_EQ(avx2, expected) << where;
                        if (expected == nullptr) {
                            EXPECT_EQ(met_plain, first_seen) << where;
                            EXPECT_EQ(met_block, first_seen) << where;
                            EXPECT_EQ(met_sse2, first_seen) << where;
                            EXPECT_EQ(met_avx2, first_seen) << where;
                        }
                    }
                }
            }
        }
    }
}

// The scan for the bytes that can begin a match, likewise at every alignment within 64 bytes, with set bytes
// after the terminator that must be ignored; the library's strcspn is the oracle.
TEST(ByteSetScan, EveryFormFindsWhatStrcspnFinds) {
    const char *const sets[] = {"x", "WOAGP", "0123456789", "\x80\xff\\:.-_aAzZ{}()[]"};
    const char *const texts[] = {
        "", "x", "abc", "C:\\Program Files\\Common Files\\Windows Office Adobe Google Python 1.0",
        "mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmx", "\xff\x80 tail",
    };
    alignas(32) char buffer[192];
    for (const char *members : sets) {
        ByteSet set{};
        set.count = static_cast<int>(std::strlen(members));
        std::memcpy(set.text, members, std::strlen(members) + 1);
        for (const char *text : texts) {
            size_t length = std::strlen(text);
            for (size_t offset = 0; offset < 64; ++offset) {
                std::memset(buffer, members[0], sizeof buffer);
                std::memcpy(buffer + offset, text, length + 1);
                const char *start = buffer + offset;
                for (size_t from = 0; from <= length; ++from) {
                    const char *expected = start + from + std::strcspn(start + from, members);
                    std::string where = std::string("\"") + members + "\" in \"" + text + "\" from " +
                                        std::to_string(from) + " at offset " + std::to_string(offset);
                    EXPECT_EQ(byte_set_scan(set, start + from), expected) << where;
                    EXPECT_EQ(byte_set_scan_sse2(set, start + from), expected) << where;
                    EXPECT_EQ(byte_set_scan_avx2(set, start + from), expected) << where;
                    EXPECT_EQ(byte_set_scan_plain(set, start + from), expected) << where;
                }
            }
        }
    }
}
