// The test seam of the POSIX registry layer: the one header of the calls and settings that only tests use.
//
// Most of it is a way for unit tests to build the registry in memory, key by key, instead of loading
// HIVEHOUND_REGISTRY (registry_seam.cpp). After registry_seam_reset() the Reg* functions serve only what the
// calls below put in; the environment is not read again until the process ends. Keys made here may be marked read-only or unopenable, which no .reg
// file can express, and a write through RegSetValueExA changes memory only. Every handle opened before a
// reset is invalid afterwards (the Reg* functions answer ERROR_INVALID_HANDLE for it).
#ifndef HIVEHOUND_PLATFORM_POSIX_REGISTRY_SEAM_H
#define HIVEHOUND_PLATFORM_POSIX_REGISTRY_SEAM_H

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/registry.h"

enum registry_seam_access {
    SEAM_FULL_ACCESS,  // opens with KEY_ALL_ACCESS and KEY_READ; writes succeed
    SEAM_READ_ONLY,    // KEY_ALL_ACCESS fails with ERROR_ACCESS_DENIED, KEY_READ opens, writes are denied
    SEAM_NO_ACCESS,    // both access levels fail with ERROR_ACCESS_DENIED
};

// Empties every root and closes every open handle.
void registry_seam_reset();

// Drops everything (the mark that registry_failed() reads too), closes every handle and loads
// HIVEHOUND_REGISTRY again, as the first registry call does.
// For tests of the file-backed registry that set the variable themselves.
void registry_seam_load_environment();

// Creates `path` ("Software\\A\\B", below `root`) and its missing parents, and gives the last key `access`.
// Parents made on the way get full access; an existing key keeps its values and subkeys.
void registry_seam_add_key(HKEY root, const char *path, registry_seam_access access);

// Sets (or adds, after the key's other values) value `name` of `path`; the key is made if missing. `name`
// "" is the default value. The data are taken as given, `size` bytes.
void registry_seam_set_value(HKEY root, const char *path, const char *name, DWORD type, const void *data,
                             DWORD size);

// Reads value `name` of `path` as RegEnumValueA would: ERROR_FILE_NOT_FOUND when the key or value is missing,
// ERROR_MORE_DATA (with the size needed in *size, `data` untouched) when it does not fit. `type` and `data`
// may be null; *size is the capacity in bytes and becomes the data's size.
LONG registry_seam_get_value(HKEY root, const char *path, const char *name, DWORD *type, BYTE *data, DWORD *size);

// The settings below belong to the parts named; they are here so that no product header carries them.

// How long a change may stay pending before the commit policy commits it (commit/commit_policy.h); 1,000 ms
// unless set.
void commit_policy_set_interval_ms(long milliseconds);

// From now on no commit thread is started, as when none can be had: the policy's fallback (commit_policy.h).
// For a child process; a thread that runs already goes on.
void commit_policy_forgo_thread();

// The tree size, in keys, from which tree_prepare_all (tree/registry_tree.h) prepares the keys in threads;
// 100,000 unless set. Tests make it small to cover the threads.
extern size_t tree_parallel_prepare_keys;

// Called, when set, under a hive commit's lock right before the new file would be renamed over the hive at
// `path` (hive/hive_commit.cpp), as the moment another program's write is the hardest to see.
extern void (*hive_commit_seam_before_replace)(const std::string &path);

// Called, when set, after each replacement of a file by a commit (commit/file_commit.cpp), with the path of
// the file replaced as it was resolved at loading: tests count a run's rewrites of each file with it.
extern void (*commit_seam_after_replace)(const std::string &path);

// Called, when set, on the thread that a .reg file's first index runs on when a run prepares its writes
// (reg_file_prepare), before it indexes: tests hold the index there to make changes come before it is ready.
extern void (*reg_file_seam_before_prepared_index)();

// How a large .reg file is split between threads: parts of at least `min_chunk_bytes`, at most
// `max_threads` of them (0: as many as the processors this process may run on). Tests make parts small to
// cover the split, and may give another loader, which the file's source then loads with (the event
// parser's, as an oracle). Parts of at least `huge_blocks_from_part_bytes` of text put their records in
// blocks on huge pages (tree/registry_tree.h); tests lower it to cover those blocks on small files.
struct RegFileLoadTarget;
struct RegFileError;
struct RegFileLoadTuning {
    size_t min_chunk_bytes = 8u << 20;
    unsigned max_threads = 0;
    size_t huge_blocks_from_part_bytes = 16u << 20;
    bool (*loader)(std::string_view bytes, const RegFileLoadTarget &target, RegFileError *error) = nullptr;
};
extern RegFileLoadTuning reg_file_load_tuning;

#endif
