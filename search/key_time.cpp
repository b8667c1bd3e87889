// Key times to and from ISO 8601 text; see key_time.h. A time is days since 1601-01-01 and the seconds of
// its day; days convert to and from year, month and day with Howard Hinnant's days_from_civil and
// civil_from_days, which count in 400-year eras of 146,097 days.
#include "search/key_time.h"

#include <cstdio>

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;
// days_from_civil(1601, 1, 1): the FILETIME epoch, counted from 1970-01-01.
constexpr int64_t FILETIME_EPOCH_DAYS = -134774;
constexpr int FIRST_YEAR = 1601;
constexpr int LAST_YEAR = 9999;

// Days from 1970-01-01 to the given day of the Gregorian calendar (negative before).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<int64_t>(day_of_era) - 719468;
}

void civil_from_days(int64_t days, int64_t *year, unsigned *month, unsigned *day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    *day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    *month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    *year = static_cast<int64_t>(year_of_era) + era * 400 + (*month <= 2);
}

unsigned days_in_month(int64_t year, unsigned month) {
    static const unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// Reads exactly `count` digits at *at and moves past them; -1 when any of them is not a digit.
int read_digits(const char **at, int count) {
    int number = 0;
    for (int i = 0; i < count; ++i) {
        const char c = (*at)[i];
        if (c < '0' || c > '9') return -1;
        number = number * 10 + (c - '0');
    }
    *at += count;
    return number;
}

// Reads `separator` and the `count` digits after it.
int read_part(const char **at, char separator, int count) {
    if (**at != separator) return -1;
    ++*at;
    return read_digits(at, count);
}

}  // namespace

int key_time_parse(const char *text, KeyTimeBound bound, uint64_t *time) {
    const char *at = text;
    const int year = read_digits(&at, 4);
    const int month = read_part(&at, '-', 2);
    const int day = read_part(&at, '-', 2);
    if (year < FIRST_YEAR || year > LAST_YEAR || month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month)))
        return 0;
    int64_t seconds = 0;
    int64_t span = SECONDS_PER_DAY;  // the seconds of the unit the text names
    if (*at == 'T') {
        const int hour = read_part(&at, 'T', 2);
        const int minute = read_part(&at, ':', 2);
        if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return 0;
        seconds = hour * 3600 + minute * 60;
        span = 60;
        if (*at == ':') {
            const int second = read_part(&at, ':', 2);
            if (second < 0 || second > 59) return 0;
            seconds += second;
            span = 1;
        }
    }
    if (*at == 'Z') ++at;
    if (*at != '\0') return 0;
    const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) -
                         FILETIME_EPOCH_DAYS;
    uint64_t ticks = static_cast<uint64_t>(days * SECONDS_PER_DAY + seconds) * KEY_TIME_TICKS_PER_SECOND;
    if (bound == KEY_TIME_LAST_TICK) ticks += static_cast<uint64_t>(span) * KEY_TIME_TICKS_PER_SECOND - 1;
    *time = ticks;
    return 1;
}

std::string key_time_format(uint64_t time) {
    const uint64_t seconds = time / KEY_TIME_TICKS_PER_SECOND;
    const int64_t days = static_cast<int64_t>(seconds / SECONDS_PER_DAY) + FILETIME_EPOCH_DAYS;
    const unsigned of_day = static_cast<unsigned>(seconds % SECONDS_PER_DAY);
    int64_t year;
    unsigned month, day;
    civil_from_days(days, &year, &month, &day);
    char text[40];
    snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(year), month, day,
             of_day / 3600, of_day / 60 % 60, of_day % 60);
    return text;
}

uint64_t key_time_of(HKEY key) {
    FILETIME time = {0, 0};
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, &time) != ERROR_SUCCESS)
        return 0;
    return key_time_ticks(time);
}
