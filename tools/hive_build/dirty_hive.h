// Dirty hives for tests: the primary file as Windows leaves it when its newest changes are only in its
// transaction logs, and the logs that hold them.
//
// From two hives OLD and NEW (as reg_to_hive builds them), dirty_hive_make writes OLD's bytes with the
// sequence numbers of an unfinished write, and log entries that turn it into NEW: every page of the bins
// that differs, and every page that NEW adds past OLD's bins (growth). Replaying the logs as Windows does
// gives NEW's bins byte for byte, with OLD's base block apart from what a replay sets. The options add the
// faults and quirks that real logs have.
#ifndef HIVEHOUND_TOOLS_DIRTY_HIVE_H
#define HIVEHOUND_TOOLS_DIRTY_HIVE_H

#include <cstdint>
#include <string>
#include <vector>

enum DirtyLeftovers {
    DIRTY_LEFTOVERS_NONE,
    DIRTY_LEFTOVERS_WHOLE,  // older entries (lower numbers) start right after the chain's last entry
    DIRTY_LEFTOVERS_TORN,   // the log held a longer run of older entries: the chain's end falls inside one
};

struct DirtyHiveOptions {
    // The primary's secondary sequence number; the chain's first entry carries it, its primary sequence
    // number is one more. At least 2, so that a stale log can be numbered below it.
    uint32_t sequence = 100;
    // New format: the log entries that the changed pages are split into (in page order), at least 1.
    uint32_t entries = 1;
    // The chain split across the two logs: LOG2 holds the first half of the entries (rounded up), LOG1 the
    // rest, so the log with the lower number is not LOG1. Without it LOG1 holds the chain.
    bool split = false;
    // LOG2 (which must not hold part of the chain) holds one entry numbered below the primary's secondary
    // number, which writes junk over a page that NEW does not change. Without it (and unsplit) LOG2 is empty.
    bool stale_log = false;
    // The chain entry (1-based) whose page data no longer match its hash; 0 for none.
    uint32_t bad_hash_entry = 0;
    // The chain entry (1-based) before which a number is skipped (it and the entries after it carry one
    // more than the chain expects); 0 for none.
    uint32_t gap_before_entry = 0;
    DirtyLeftovers leftovers = DIRTY_LEFTOVERS_NONE;  // in the log that holds the chain's last entry
    uint32_t entry_flags = 0;                         // the flags field of every entry of the chain
    bool damaged_base_block = false;                  // the primary's stored checksum is wrong
    // The old format instead: one log, "LOG", with a map of dirty 512-byte pages and those pages; the
    // options of entries above do not apply.
    bool old_format = false;
    // Old format: the bin (1-based, among those holding dirty pages, in bin order) whose header in the log
    // is damaged; 0 for none.
    uint32_t damaged_bin = 0;
};

struct DirtyLog {
    std::string suffix;  // "LOG1", "LOG2" or "LOG"
    std::string bytes;   // the whole file; empty for an empty log
};

struct DirtyHive {
    std::string primary;
    std::vector<DirtyLog> logs;
    // The pages (offsets from the first bin) that each entry of the chain writes, in chain order: 4096-byte
    // pages; in the old format one list of 512-byte pages. What a replay that stops early has applied.
    std::vector<std::vector<uint32_t>> entry_pages;
    std::vector<uint32_t> entry_sequences;  // the number each entry of the chain carries
};

// Little-endian 32-bit fields of hives and logs, for tests that change them. `at` + 4 is within `bytes`.
uint32_t dirty_hive_field(const std::string &bytes, size_t at);
void dirty_hive_set_field(std::string *bytes, size_t at, uint32_t value);

// Gives the new-format log entry at `at` of `log` right hashes for what it now holds (both hashes depend on
// its bytes, so a change to an entry makes it damaged until this is called).
void dirty_hive_rehash_entry(std::string *log, size_t at);

// Makes *out from the bytes of two hives. Returns false with *error set when they are no hives that can
// be made into a dirty pair (a base block whose checksum is wrong, bins size past the file, roots at other
// places) or the options contradict each other.
bool dirty_hive_make(const std::string &old_hive, const std::string &new_hive, const DirtyHiveOptions &options,
                     DirtyHive *out, std::string *error);

#endif
