// The first stage's block scans against their scalar forms: on texts of every length up to a few blocks,
// started at every offset (so that blocks straddle every boundary), with the units that each scan looks for
// (and units alike to them in their low byte) set at random places. Where the build has no SSE2 both forms
// are the scalar one and the test checks nothing beyond that they run.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "format/reg_scan.h"

namespace {

template <typename Unit>
std::vector<Unit> random_text(std::mt19937 &random, size_t length) {
    // Hex digits, commas and letters most of the time, as a hex list is; then the units the scans stop at.
    static const uint32_t COMMON[] = {'0', '9', 'a', 'f', 'A', 'F', ',', ',', ',', 'g', 'G', '/', ':', '@', '`', ' '};
    static const uint32_t RARE[] = {'\n', 0, '\\', '"', 0x7F, 0x80, 0xFF, 0x10A, 0x100, 0x15C, 0x122, 0x2C2C, 0xFF10};
    std::vector<Unit> text(length);
    for (Unit &unit : text) {
        uint32_t value = random() % 8 ? COMMON[random() % 16] : RARE[random() % 13];
        if (sizeof(Unit) == 1) value &= 0xFF;
        unit = static_cast<Unit>(value);
    }
    return text;
}

// A hex list of triples with one unit out of place, which the triple count must stop at.
template <typename Unit>
std::vector<Unit> damaged_list(std::mt19937 &random, size_t triples) {
    std::vector<Unit> text;
    for (size_t i = 0; i < triples; ++i) {
        text.push_back(static_cast<Unit>("0123456789abcdefABCDEF"[random() % 22]));
        text.push_back(static_cast<Unit>("0123456789abcdefABCDEF"[random() % 22]));
        text.push_back(',');
    }
    if (!text.empty() && random() % 4) text[random() % text.size()] = static_cast<Unit>(random() % 2 ? 'g' : 0x130);
    return text;
}

template <typename Unit>
void check_scans_agree(const std::vector<Unit> &text) {
    const Unit *begin = text.data(), *end = text.data() + text.size();
    for (const Unit *at = begin; at <= end; ++at) {
        ASSERT_EQ(reg_scan_line_feed(at, end), reg_scan_line_feed_scalar(at, end)) << at - begin;
        ASSERT_EQ(reg_scan_hex_triples(at, end), reg_scan_hex_triples_scalar(at, end)) << at - begin;
        ASSERT_EQ(reg_scan_zero_unit(at, end), reg_scan_zero_unit_scalar(at, end)) << at - begin;
        ASSERT_EQ(reg_scan_quote_or_backslash(at, end), reg_scan_quote_or_backslash_scalar(at, end)) << at - begin;
    }
}

TEST(RegScan, BlockScansGiveTheScalarResults) {
    std::mt19937 random(20270102);
    for (int round = 0; round < 300; ++round) {
        const size_t length = random() % 80;
        check_scans_agree(random_text<uint8_t>(random, length));
        check_scans_agree(random_text<uint16_t>(random, length));
        check_scans_agree(damaged_list<uint8_t>(random, random() % 40));
        check_scans_agree(damaged_list<uint16_t>(random, random() % 40));
    }
}

TEST(RegScan, ScalarFormsFindWhatTheySay) {
    const uint16_t units[] = {'a', 0x10A /* low byte is a line feed */, '0', '1', ',', 'f', 'F', ',', '\n', 0};
    const uint16_t *end = units + 10;
    EXPECT_EQ(reg_scan_line_feed_scalar(units, end), units + 8);
    EXPECT_EQ(reg_scan_hex_triples_scalar(units + 2, end), 2u);
    EXPECT_FALSE(reg_scan_zero_unit_scalar(units, units + 9));
    EXPECT_TRUE(reg_scan_zero_unit_scalar(units, end));
    const uint16_t quoted[] = {'a', 0x122 /* low byte is a quote */, 0x15C /* and a backslash */, '\\', '"'};
    EXPECT_EQ(reg_scan_quote_or_backslash_scalar(quoted, quoted + 5), quoted + 3);
    EXPECT_EQ(reg_scan_quote_or_backslash_scalar(quoted, quoted + 3), quoted + 3);
}

}  // namespace
