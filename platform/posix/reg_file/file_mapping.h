// A read-only mapping of a whole file that outlives another program cutting the file short.
//
// Reading a page of a mapping past the end of a file that shrank meanwhile raises SIGBUS, which would end
// the run. The handler installed here (once, at the first mapping) finds the mapping that the address
// falls in and puts zero pages in place of its rest, from that page on, so the read goes on and finds zero
// bytes; the mapping is marked cut short, for its owner to report. A fault outside every mapping made here
// takes the signal's previous action. Up to FILE_MAPPING_GUARDED mappings are guarded at once; more are
// mapped all the same, without the guard.
#ifndef HIVEHOUND_PLATFORM_POSIX_FILE_MAPPING_H
#define HIVEHOUND_PLATFORM_POSIX_FILE_MAPPING_H

#include <cstddef>

constexpr int FILE_MAPPING_GUARDED = 64;

struct FileMapping {
    const char *bytes = nullptr;  // null for an empty file
    size_t size = 0;
    int slot = -1;                // in the guard's table, or -1
};

// Maps the first `size` bytes of `fd`. False, with errno set, when it cannot.
bool file_mapping_open(int fd, size_t size, FileMapping *mapping);
void file_mapping_close(FileMapping *mapping);

// True once a read went past the end of the file (which shrank after it was mapped).
bool file_mapping_cut_short(const FileMapping &mapping);

// Lets the whole pages of [begin, begin + size) go from this process, when they lie within one guarded
// mapping; nothing otherwise (bytes in memory of their own, say). The file's data stay in the page cache and
// a later read maps them again (or, past the end of a file cut short, finds zero bytes as before), so what a
// mapping reads is the same; only the pages it holds are fewer. For a pass over a whole file that need not
// keep what it has read: the writer's index scan, its digests and its commit.
void file_mapping_release(const char *begin, size_t size);

#endif
