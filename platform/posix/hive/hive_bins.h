// The opening check of a hive's bins, as libhivex makes it when it opens a hive, done by us in threads so
// that a sound hive is never handed to libhivex at all (hive_image.h).
//
// The check is one of certainty, not a second verdict: `hive_bins_sound` says yes only for an image that
// libhivex opens without complaint, and no for every image that libhivex refuses and for anything out of
// the ordinary besides (a cell that runs over its bin's end, bins that end before or after the file, a
// cell size libhivex reads as a negative length). What it says no to is handed to libhivex, whose verdict
// (and errno) stays the one that counts; so only the time of a sound hive's opening changes.
//
// What a sound image is: at least two pages, "regf" with major version 1 and a right checksum in its base
// block, whose bins size makes the file's size; bins that follow one another from offset 4096 to the end,
// each "hbin" with its own offset stored, a size that is a multiple of 4096 and larger than its 32-byte
// header; in each bin cells that fill it exactly, each of a size above 4 and a multiple of 4; and the root
// cell the base block names is the start of a used cell whose signature is "nk".
//
// The algorithm: one pass along the bins' headers (a read of each header, a few per MiB) lists the bins;
// the list is cut into stretches of about equal bytes, and the cells of each stretch are walked by a
// thread of their own. A walk never leaves its bin, and every size read moves it forward, so each byte of
// the image is looked at at most once and no input can make it go round.
#ifndef HIVEHOUND_PLATFORM_POSIX_HIVE_BINS_H
#define HIVEHOUND_PLATFORM_POSIX_HIVE_BINS_H

#include <cstddef>
#include <functional>

// True when libhivex is certain to accept the image of `size` bytes at `data` when it opens it; `threads`
// at most walk its cells (0 or 1: this thread alone).
bool hive_bins_sound(const unsigned char *data, size_t size, unsigned threads);

// Below this many bytes of image per thread, a hive is read into its copy (hive_image.h) and its cells
// walked by fewer threads: a thread of its own costs more than it saves on less. Tests make it small, to
// have a small hive read and walked in stretches.
extern size_t hive_load_bytes_per_thread;

// Runs part(0) to part(parts - 1), each on a thread of its own, and returns when all have ended; a part
// whose thread cannot be started runs on this thread instead.
void hive_run_parts(size_t parts, const std::function<void(size_t)> &part);

#endif
