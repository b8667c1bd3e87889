// A hive as this run serves it: a private copy in memory of the file, recovered with its transaction logs,
// that libhivex reads and that no other program can change or take away.
//
// `hive_image_load` reads the primary file once, and, when it is dirty, each log beside it once (NAME.LOG1,
// NAME.LOG2, NAME.LOG, names compared without case), and replays them (hive_recovery.h). The files are only
// read. `hive_image_open` hands the result to libhivex through an anonymous in-memory file, so the image
// costs its size in memory once, and a search never faults on a file that another program cuts short.
//
// What the copy cannot show is a change made to the file afterwards. `HiveFileIdentity` tells the file
// that was read from any later one: another program that replaces the hive gives it a new inode, and one
// that rewrites it in place (libhivex's own commit truncates and rewrites the file) changes its size or
// its last-modified time, and its sequence numbers as every hive writer does. Checking it costs a stat and,
// while those agree, a read of the first twelve bytes.
#ifndef HIVEHOUND_PLATFORM_POSIX_HIVE_IMAGE_H
#define HIVEHOUND_PLATFORM_POSIX_HIVE_IMAGE_H

#include <hivex.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

#include "platform/posix/hive/hive_recovery.h"

struct HiveFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified = {0, 0};
    uint32_t sequence[2] = {0, 0};  // the base block's primary and secondary sequence numbers, as stored
};

struct HiveImage {
    std::string bytes;  // base block and bins, recovered
    HiveFileIdentity file;  // of the primary file as it was read
    HiveRecovery recovery;
    bool dirty = false;                    // the primary file was dirty when it was read
    bool sequence_numbers_differ = false;  // ... because a write to it had not ended
};

// Reads the hive at `path` (and its logs, unless `use_logs` is false) into *image. False, with *reason (a
// sentence without the path), when the file cannot be read or is no hive at all; `image->file` is filled
// all the same once the file could be opened, and *not_a_hive (when given) is set for a file that was read
// and does not begin with "regf".
bool hive_image_load(const std::string &path, bool use_logs, HiveImage *image, std::string *reason,
                     bool *not_a_hive = nullptr);

// How the file at `path` differs from `read`, as a clause for a message ("it is now 4096 bytes long, not
// 8192"); empty when it is still the file that was read.
std::string hive_file_change(const std::string &path, const HiveFileIdentity &read);

// The identity of the file open at `fd` (its sequence numbers read from it). False when fstat fails.
bool hive_file_identity(int fd, HiveFileIdentity *identity);

// A read-only view of the private copy that libhivex reads, for what this layer reads of the cells itself
// (the lists of damaged keys). It shares the copy's memory.
struct HiveImageView {
    const unsigned char *data = nullptr;
    size_t size = 0;
};

// Opens libhivex on a private copy of `bytes` with `flags` (HIVEX_OPEN_WRITE keeps libhivex's own copy in
// its memory). Null with errno set on failure. The copy lives until hivex_close and, when `view` is given,
// until hive_image_view_close(view) too.
hive_h *hive_image_open(const std::string &bytes, int flags, HiveImageView *view = nullptr);
void hive_image_view_close(HiveImageView *view);

// True when the image may be written back as a clean primary: read clean or replayed whole, not mended, and
// with its own base block.
bool hive_image_writable(const HiveImage &image);

// The lines for standard error on what the recovery did, each without "hivehound: PATH: ": the base block's
// disagreements, then what was applied or why the replay stopped. None for a clean hive read as it is.
// `for_commit` leaves out what a reader is told of how the hive is searched and that it is never written.
std::vector<std::string> hive_image_notes(const HiveImage &image, bool for_commit = false);

#endif
