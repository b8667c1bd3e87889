// A hive as this run serves it: a private copy in memory of the file, recovered with its transaction logs,
// that the store reads (hive_cells.h) and that no other program can change or take away.
//
// `hive_image_load` reads the primary file once into memory of this process, and, when it is dirty, each
// log beside it once (NAME.LOG1, NAME.LOG2, NAME.LOG, names compared without case), and replays them
// (hive_recovery.h). The files are only read. A clean hive whose size is the one its base block gives, as
// most are, is read straight into the copy, by several threads at once; any other goes through a buffer,
// which the recovery works on, and which is dropped once the copy holds the result. `hive_image_sound`
// judges the copy as libhivex would at opening (hive_bins.h); only a copy it cannot call sound is handed
// to libhivex (`hive_image_open`) for the verdict. `hive_image_hand_over` then gives the copy to the
// store's reader, so a search costs the hive's size in memory once, and never faults on a file that
// another program cuts short.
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
    const unsigned char *data = nullptr;  // the copy, read-only; hive_image_close frees it
    size_t size = 0;                      // its size: base block and bins
    size_t mapped = 0;                    // the size of the memory that holds it
    std::string base_block;  // the image's first 4096 bytes
    HiveFileIdentity file;   // of the primary file, taken before it was read
    bool not_a_hive = false;  // the file was read, and it does not begin with "regf"
    HiveRecovery recovery;
    bool dirty = false;                    // the primary file was dirty when it was read
    bool sequence_numbers_differ = false;  // ... because a write to it had not ended
};

// Reads the hive open at `fd` (and its logs, unless `use_logs` is false: the files beside it in `folder`, an
// open folder valid for the *at calls, which the caller pinned when the hive was loaded; commit/file_commit.h)
// into *image; `path` names the hive in what is said about its logs. False, with *reason (a sentence without
// the path), when the file cannot be read or is no hive at all; nothing is left open then.
bool hive_image_load(int fd, int folder, const std::string &path, bool use_logs, HiveImage *image,
                     std::string *reason);
void hive_image_close(HiveImage *image);

// The identity of the file open at `fd` (its sequence numbers read from it). False when fstat fails.
bool hive_file_identity(int fd, HiveFileIdentity *identity);

// How the file `name` of the open folder `folder` (never followed if it is a link) differs from `read`, as a
// clause for a message ("it is now 4096 bytes long, not 8192"); empty when it is still the file read.
std::string hive_file_change(int folder, const std::string &name, const HiveFileIdentity &read);

// A read-only view of the private copy, for what this layer reads of the cells itself (hive_cells.h: every
// read of a search). Nothing writes into it while it is served.
struct HiveImageView {
    const unsigned char *data = nullptr;
    size_t size = 0;
    size_t mapped = 0;  // of a view that owns the copy (hive_image_hand_over): what closing it frees
};

// True when libhivex is certain to open the image without complaint (hive_bins.h), judged in threads.
bool hive_image_sound(const HiveImage &image);
// The file offset of the root key that the image's base block names, as libhivex's hivex_root gives it.
size_t hive_image_root(const HiveImage &image);

// Opens libhivex on a file in memory that holds the image, with `flags`. Null with errno set on failure.
// The file lasts until hivex_close. HIVEX_OPEN_WRITE makes libhivex read it into a copy of its own, so
// the image's copy is freed then (hive_image_close) once the file holds it.
hive_h *hive_image_open(HiveImage *image, int flags);

// Gives the image's copy to `view`, which owns it from then on, until hive_image_view_close(view); the
// image holds nothing more to close.
void hive_image_hand_over(HiveImage *image, HiveImageView *view);
void hive_image_view_close(HiveImageView *view);

// A path that opens the file open at `fd` again, for libhivex, which opens and writes files by path only.
std::string hive_descriptor_path(int fd);

// True when the image may be written back as a clean primary: read clean or replayed whole, not mended, and
// with its own base block.
bool hive_image_writable(const HiveImage &image);

// The lines for standard error on what the recovery did, each without "hivehound: PATH: ": the base block's
// disagreements, then what was applied or why the replay stopped. None for a clean hive read as it is.
// `for_commit` leaves out what a reader is told of how the hive is searched and that it is never written.
std::vector<std::string> hive_image_notes(const HiveImage &image, bool for_commit = false);

#endif
