// A hive file as Windows loads it, made in memory from the primary file and its transaction logs.
//
// A hive that Windows had open when it was copied is usually dirty: its newest changes are in NAME.LOG1 and
// NAME.LOG2 (or NAME.LOG) beside it. `hive_recover` takes the primary file's bytes and the logs' bytes and
// turns the bytes into the hive Windows would load: the base block checked (and mended where it disagrees
// with the file), and a dirty hive's log entries replayed in the order of their sequence numbers. It works
// on the caller's private copy alone: the files are never touched, and the logs are only read.
//
// Formats (all little-endian):
//   base block   the first 4096 bytes of the primary, the first 512 of a log: "regf", the primary and
//                secondary sequence numbers, the last-written time, the file type (0 primary, 1 log of the
//                old format, 6 of the new), the bins size, and a checksum (XOR of the first 127 words).
//   new format   log entries from offset 512, each "HvLE" with its size, flags, sequence number, bins size,
//                page count, two Marvin32 hashes and its page references, then the pages.
//   old format   "DIRT" and a bitmap of dirty 512-byte pages from offset 512, then those pages in bit order.
#ifndef HIVEHOUND_PLATFORM_POSIX_HIVE_RECOVERY_H
#define HIVEHOUND_PLATFORM_POSIX_HIVE_RECOVERY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

const size_t HIVE_BASE_BLOCK_BYTES = 4096;
const size_t HIVE_LOG_BASE_BLOCK_BYTES = 512;
const size_t HIVE_BASE_BLOCK_CHECKSUM_OFFSET = 508;

// A transaction log found beside the primary file.
struct HiveLog {
    std::string path;   // as it will be named in messages
    std::string bytes;  // the whole file
};

enum HiveRecoveryState {
    HIVE_RECOVERY_CLEAN,       // the primary was clean; its logs, whatever they hold, were not looked at
    HIVE_RECOVERY_REPLAYED,    // dirty, and every entry of the chain was applied: the image is a clean hive
    HIVE_RECOVERY_STOPPED,     // dirty, and the replay stopped early (see stop_reason); what came before stays
    HIVE_RECOVERY_NO_LOGS,     // dirty, and no log applies (none found, all stale or invalid): the file as it is
    HIVE_RECOVERY_LOGS_UNUSED, // dirty, and the caller asked for the primary file as it is
};

struct HiveRecovery {
    HiveRecoveryState state = HIVE_RECOVERY_CLEAN;
    // True when the image had to be mended to be read at all: a wrong checksum with no log to take the base
    // block from, or a file cut short (its bins size lowered to what is there). Such a hive is never written.
    bool mended = false;
    // True when the bins end before the base block says (a file cut short): what lay past the cut is lost.
    bool cut_short = false;
    // One sentence each, without the file's name: what disagreed in the base block and how it was read.
    std::vector<std::string> warnings;
    // What was applied, one entry per log used, in the order used.
    struct LogUse {
        std::string path;
        uint32_t entries = 0;  // new format: log entries applied; old format: 1
        uint32_t pages = 0;    // pages applied (4096 bytes each in the new format, 512 in the old)
    };
    std::vector<LogUse> applied;
    // For HIVE_RECOVERY_STOPPED: why, naming the log and the entry ("SYSTEM.LOG2: entry 5 (sequence number
    // 1234): its hash does not match"). For HIVE_RECOVERY_NO_LOGS: why no log applies.
    std::string stop_reason;
    // True when the primary's base block was damaged and was taken from a log.
    bool base_block_from_log = false;
};

// Turns `image`, the primary file's bytes, into the hive as Windows loads it (see the top of this file),
// replaying `logs` unless `use_logs` is false. Afterwards the image holds a whole base block with a right
// checksum, and at least as many bytes of bins as that block says; after a replay both sequence numbers
// are those of the last applied entry. Returns false, with *reason filled (a sentence without the file's
// name) and *image unspecified, only for a file that is no hive at all: no "regf", or no base block to be
// had from the primary or a log.
bool hive_recover(std::string *image, const std::vector<HiveLog> &logs, bool use_logs, HiveRecovery *recovery,
                  std::string *reason);

// The base block checksum: the XOR of the 127 little-endian words before it, 0xFFFFFFFF stored as
// 0xFFFFFFFE and 0 as 1. `block` has at least 508 bytes.
uint32_t hive_base_block_checksum(const unsigned char *block);

// Marvin32 with the seed that hive logs use (0x82EF4D887A4E55C5); `size` is a multiple of 4.
uint64_t hive_marvin32(const unsigned char *data, size_t size);

#endif
