// Key times to and from their ISO 8601 text: the calendar at the edges where a day count goes wrong (the
// leap days of centuries, the first and last years a time can name), the end of the unit that --until
// takes, and every form that is refused.
#include <gtest/gtest.h>

#include "search/key_time.h"

namespace {

const uint64_t SECOND = KEY_TIME_TICKS_PER_SECOND;
const uint64_t DAY = 86400 * SECOND;
const uint64_t UNIX_EPOCH = 116444736000000000ull;  // 1970-01-01T00:00:00Z as FILETIME counts it

TEST(KeyTime, TextsNameTheTicksOfTheirFirstMomentAndFormatBack) {
    const struct {
        const char *text;
        uint64_t ticks;
        const char *formatted;
    } CASES[] = {
        {"1601-01-01", 0, "1601-01-01T00:00:00Z"},
        {"1970-01-01T00:00Z", UNIX_EPOCH, "1970-01-01T00:00:00Z"},
        {"2024-05-01T12:34:56Z", UNIX_EPOCH + 1714566896 * SECOND, "2024-05-01T12:34:56Z"},
        {"2000-02-29", UNIX_EPOCH + 11016 * DAY, "2000-02-29T00:00:00Z"},   // a leap day of a 400th year
        {"2100-03-01", UNIX_EPOCH + 47541 * DAY, "2100-03-01T00:00:00Z"},   // 2100 has no leap day
        {"9999-12-31T23:59:59", 2650467743990000000ull, "9999-12-31T23:59:59Z"},
    };
    for (const auto &c : CASES) {
        uint64_t ticks = 1;
        ASSERT_TRUE(key_time_parse(c.text, KEY_TIME_FIRST_TICK, &ticks)) << c.text;
        EXPECT_EQ(ticks, c.ticks) << c.text;
        EXPECT_EQ(key_time_format(ticks), c.formatted) << c.text;
        EXPECT_EQ(key_time_format(ticks + SECOND - 1), c.formatted) << "ticks below a second are dropped";
    }
}

TEST(KeyTime, TheLastTickIsTheEndOfTheDayMinuteOrSecondNamed) {
    const struct {
        const char *text;
        uint64_t span;
    } CASES[] = {{"2024-02-28", DAY}, {"2024-02-28T23:59", 60 * SECOND}, {"2024-02-28T23:59:59Z", SECOND}};
    for (const auto &c : CASES) {
        uint64_t first = 0, last = 0;
        ASSERT_TRUE(key_time_parse(c.text, KEY_TIME_FIRST_TICK, &first)) << c.text;
        ASSERT_TRUE(key_time_parse(c.text, KEY_TIME_LAST_TICK, &last)) << c.text;
        EXPECT_EQ(last, first + c.span - 1) << c.text;
    }
}

TEST(KeyTime, AnythingButTheThreeFormsAndRealDaysIsRefused) {
    for (const char *text : {"", "2024", "2024-05", "2024-5-01", "24-05-01", "2024/05/01", "2024-05-01T", "2024-05-01T12",
                             "2024-05-01T12:0", "2024-05-01 12:00", "2024-05-01t12:00", "2024-05-01T12:00:00.5",
                             "2024-05-01T12:00+01:00", "2024-05-01ZZ", "2024-05-01z", "2023-02-29", "1900-02-29",
                             "2024-04-31", "2024-00-10", "2024-13-01", "2024-05-00", "2024-05-01T24:00",
                             "2024-05-01T12:60", "2024-05-01T12:00:60", "1600-12-31T23:59:59", "10000-01-01"}) {
        uint64_t ticks = 7;
        EXPECT_FALSE(key_time_parse(text, KEY_TIME_FIRST_TICK, &ticks)) << text;
        EXPECT_EQ(ticks, 7u) << text;
    }
}

}  // namespace
