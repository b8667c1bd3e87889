// Key last-write times as the search prints and filters them: FILETIME ticks (100 ns steps since 1601-01-01
// UTC, as the registry gives them) to and from the ISO 8601 text of --json, --since and --until. All UTC;
// the calendar is the Gregorian one, counted by the days-from-civil formula in constant time, with no time
// zone and no table.
#ifndef HIVEHOUND_SEARCH_KEY_TIME_H
#define HIVEHOUND_SEARCH_KEY_TIME_H

#include <cstdint>
#include <string>

#include "platform/registry.h"

constexpr uint64_t KEY_TIME_TICKS_PER_SECOND = 10000000;

// Which tick of the span a time text names: its first, or its last (the end of the day, minute or second).
enum KeyTimeBound { KEY_TIME_FIRST_TICK, KEY_TIME_LAST_TICK };

// Reads "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS", each with an optional "Z" after it, as a
// time in UTC between the years 1601 and 9999. Returns 0, with *time untouched, for any other text and for
// a day or an hour that does not exist (2023-02-29, 24:00).
int key_time_parse(const char *text, KeyTimeBound bound, uint64_t *time);

// "2024-05-01T12:34:56Z": whole seconds, the ticks below a second dropped.
std::string key_time_format(uint64_t time);

inline uint64_t key_time_ticks(const FILETIME &time) {
    return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// The last-write time of the open key `key`; 0 where the storage holds none (.reg files) or the call fails.
uint64_t key_time_of(HKEY key);

#endif
