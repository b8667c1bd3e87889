// Replacing a registry file as a whole, safely against crashes, signals and other runs: the lock that
// orders the writers of one file, the temporary file beside it, and the rename that puts it in place.
//
// Invariants (every storage format that writes through these helpers keeps them):
//  1. The path names a whole file at every moment: the old one until rename(2), the new one after it. A
//     crash, SIGKILL or power cut leaves the old file or the new one, never a mix.
//  2. The new file is complete and fsynced before the rename, and the folder is fsynced after it, so a
//     replacement that returned success survives a power cut.
//  3. Writers of one file take turns on an exclusive flock of "<file>.hivehound-lock" beside it (beside the
//     file that symbolic links lead to). The rename replaces the file, never the lock file, so a writer that
//     waited for the lock holds the same lock as the writer before it: every writer waits its turn, and none
//     fails for contention. The lock file is left in place after the run (removing it would let two
//     writers hold locks on two different lock files); it holds no data.
//  4. A temporary file is named "<file>.hivehound-XXXXXX", made only while its writer holds the lock, and
//     flocked by its writer for as long as it exists. A crash may leave one behind; the next writer of the
//     file removes each such file whose flock it can take (its writer is gone), before it writes.
//  5. SIGINT, SIGTERM and SIGHUP are blocked from the creation of the temporary file until after the rename
//     (or its removal), so they never leave a temporary file or stop a replacement half way; one that
//     arrives meanwhile is delivered once the file is in place.
//  6. The new file gets the old one's mode, its group where the writer may give it (the owner or a member
//     of the group), and its owner where the writer may (root). A file with other hard links is refused
//     unless HIVEHOUND_SPLIT_LINKS=1 is set: the rename would give this name a new file and leave the other
//     names with the old text.
//  7. On every failure the file is as it was and no temporary file of this writer is left.
#ifndef HIVEHOUND_PLATFORM_POSIX_COMMIT_FILE_COMMIT_H
#define HIVEHOUND_PLATFORM_POSIX_COMMIT_FILE_COMMIT_H

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

// The file that `path` names, symbolic links resolved; `path` itself when it cannot be resolved.
std::string commit_resolved_path(const std::string &path);

// The folder part of a path: "." for a bare name, "/" for a file in the root.
std::string commit_folder_of(const std::string &path);

// The exclusive lock of one file (invariant 3); released when the object goes. Move-only.
class CommitLock {
public:
    CommitLock() = default;
    CommitLock(const CommitLock &) = delete;
    CommitLock &operator=(const CommitLock &) = delete;
    ~CommitLock();

    // Waits until this process holds the lock of `real_path` (a resolved path). Returns 0, or the errno
    // of the failure (the lock file cannot be made or opened, for one).
    int acquire(const std::string &real_path);
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Removes the temporary files beside `real_path` whose writers are gone (invariant 4). Call with the lock
// held. Returns how many were removed.
int commit_remove_stale_temporaries(const std::string &real_path);

// True when the file may be replaced although it has other hard links (HIVEHOUND_SPLIT_LINKS=1).
bool commit_may_split_links();

// Replaces the file at `real_path` (held: its fstat, taken under the lock) with `pieces` written one after
// the other (invariants 1, 2, 5, 6, 7). Call with the lock held. Returns 0 or the errno of the failure.
int commit_replace_file(const std::string &real_path, const struct stat &held, const std::vector<std::string_view> &pieces);

// The registry status for a failure's errno: ERROR_ACCESS_DENIED for permissions and read-only file
// systems, ERROR_FILE_NOT_FOUND, ERROR_NOT_ENOUGH_MEMORY, ERROR_DISK_FULL for a full disk or quota, else
// ERROR_WRITE_FAULT.
LONG commit_status_from_errno(int error);

#endif
