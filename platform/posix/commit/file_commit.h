// Replacing a registry file as a whole, safely against crashes, signals, other runs and other users: the
// file pinned where it was loaded, the lock that orders its writers, the temporary file beside it, and the
// rename that puts it in place.
//
// Invariants (every storage format that writes through these helpers keeps them):
//  1. The path names a whole file at every moment: the old one until rename(2), the new one after it. A
//     crash, SIGKILL or power cut leaves the old file or the new one, never a mix.
//  2. The new file is complete and fsynced before the rename, and the folder is fsynced after it, so a
//     replacement that returned success survives a power cut.
//  3. Writers of one file take turns on an exclusive flock of "<file>.hivehound-lock" beside it (beside the
//     file that symbolic links led to when it was loaded). The rename replaces the file, never the lock file,
//     so a writer that waited for the lock holds the same lock as the writer before it: every writer waits
//     its turn, and none fails for contention. The lock file is left in place after the run (removing it
//     would let two writers hold locks on two different lock files); it holds no data. It is made without
//     following a link, with the file's owner and group where the writer may give them, and open only to
//     those whom the file's mode lets write it (0600 for a file that only its owner may write). One that is
//     a link, is not a regular file, or belongs to a user other than root, the file's owner and this
//     process's user is refused with a line on standard error: anyone who can open it can keep every writer
//     waiting. A writer that waits more than a second says on standard error what it waits for; a SIGINT,
//     SIGTERM or SIGHUP that arrives before or during the wait ends it at once: nothing more is written, and
//     the signal then ends the run.
//  4. A temporary file is named "<file>.hivehound-XXXXXX", made only while its writer holds the lock, never
//     through a link (O_CREAT | O_EXCL), and flocked by its writer for as long as it exists. A crash may
//     leave one behind; the next writer of the file removes each such file whose flock it can take (its
//     writer is gone), before it writes.
//  5. SIGINT, SIGTERM and SIGHUP are blocked from the creation of the temporary file until after the rename
//     (or its removal), so they never leave a temporary file or stop a replacement half way; one that
//     arrives meanwhile is delivered once the file is in place.
//  6. The new file gets the old one's group where the writer may give it (the owner or a member of the
//     group), its owner where the writer may (root), its mode, and then every extended attribute of the old
//     file that this process can read: POSIX ACLs (set after the mode, since the group bits of a file with
//     an ACL are its mask), SELinux labels, user attributes. One that cannot be set on the new file refuses
//     the write, with the attribute's name on standard error. A file with other hard links is refused unless
//     HIVEHOUND_SPLIT_LINKS=1 is set: the rename would give this name a new file and leave the other names
//     with the old text.
//  7. On every failure the file is as it was and no temporary file of this writer is left.
//  8. The file is pinned when it is loaded (CommitTarget): the links of its path are resolved then, once, and
//     its folder is kept open. Every later open, lock, temporary file and rename goes through that folder
//     and never follows a link, so a link or a folder swapped in meanwhile cannot send a write elsewhere. A
//     commit writes only when the name still holds a regular file, not a link, on the same device and of
//     the same owner as the file that this run last knew there (the one it loaded, or the one it last
//     wrote); a replacement of the same owner (another run's commit, an editor that saves by renaming) is
//     read and merged as any change by another program. Anything else is refused with a line on standard
//     error, and nothing is written.
#ifndef HIVEHOUND_PLATFORM_POSIX_COMMIT_FILE_COMMIT_H
#define HIVEHOUND_PLATFORM_POSIX_COMMIT_FILE_COMMIT_H

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

// One file that this run reads and may write, pinned where it was loaded (invariant 8). Move-only; it owns
// the open folder.
class CommitTarget {
public:
    CommitTarget() = default;
    CommitTarget(const CommitTarget &) = delete;
    CommitTarget &operator=(const CommitTarget &) = delete;
    ~CommitTarget();

    // Resolves the links of `path` and opens the folder that holds the file. Returns 0, or the errno of the
    // failure (ENOENT for a path that names nothing); the target then stays unpinned.
    int pin(const std::string &path);
    bool pinned() const { return folder_ >= 0; }
    // The path as resolved when it was pinned, for messages and for the names beside the file.
    const std::string &real_path() const { return real_path_; }
    // The open folder, valid for the *at calls only (O_PATH where the system has it). Owned by the target.
    int folder() const { return folder_; }
    const std::string &name() const { return name_; }

    // The file's status without following a link (fstatat): 0 or the errno.
    int stat_file(struct stat *info) const;
    // Opens the file in its folder with `flags`, never following a link (ELOOP for one). -1 with errno set.
    int open_file(int flags) const;

    // Records `info` (an fstat of the file) as the file this run knows: when it is loaded and after each
    // write of it.
    void remember(const struct stat &info);
    // Why `info` (an fstat of what open_file gave now) is not to be written as this file: a sentence that
    // follows the path ("was replaced by a file of another owner since it was read"), or "" when it may be.
    std::string replaced_by(const struct stat &info) const;
    // The same for a failed open_file: a link in the file's place is "was replaced by a symbolic link ...";
    // "" for any other errno, which the caller reports as it is.
    static std::string replaced_by_error(int error);

    // Why the file cannot be written now, as an errno (EACCES, EROFS, ...), or 0 when it can: write permission
    // on the file and its folder, a file system mounted for writing, and at least one write bit in the file's
    // mode (so that a chmod a-w file stays read-only even for root, who passes every permission check).
    int write_refusal() const;
    // Says once on standard error that the file cannot be written because its file system is read-only, when
    // `error` (from write_refusal) is EROFS: "Access is denied." alone would not say why.
    void note_write_refusal(int error, const std::string &shown_path) const;

private:
    int folder_ = -1;
    std::string real_path_, name_;
    bool known_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    uid_t owner_ = 0;
    mutable bool read_only_noted_ = false;
};

// The exclusive lock of one file (invariant 3); released when the object goes.
class CommitLock {
public:
    CommitLock() = default;
    CommitLock(const CommitLock &) = delete;
    CommitLock &operator=(const CommitLock &) = delete;
    ~CommitLock();

    // Waits until this process holds the lock of `target` (invariant 3). Returns 0, or the errno of the
    // failure with *reason, a sentence that follows "cannot lock PATH: " (EINTR: a signal ended the wait;
    // EPERM: a lock file that is refused; else the lock file cannot be made or opened).
    int acquire(const CommitTarget &target, std::string *reason);
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Removes the temporary files beside the target whose writers are gone (invariant 4). Call with the lock
// held. Returns how many were removed.
int commit_remove_stale_temporaries(const CommitTarget &target);

// True when the file may be replaced although it has other hard links (HIVEHOUND_SPLIT_LINKS=1).
bool commit_may_split_links();

// Why a commit into the target's file would be refused if it were made now, as a clause that follows the
// file's name ("it is read-only ..."), or "" when nothing that the commit checks refuses it: the checks of
// write_refusal, another file in its place, other hard links, and a lock file that the commit would refuse.
// What only the commit itself can meet (a full disk, a lock held by another run) is not foreseen.
std::string commit_refusal(const CommitTarget &target);

// Why a replacement failed: the errno, and the step as a phrase that the file's path completes ("write a
// new copy of", "keep the extended attribute \"user.x\" of").
struct CommitFailure {
    int error = 0;
    std::string step;
    bool attribute = false;  // the step was carrying an extended attribute
};

// Fills the new file `fd` (empty, open for reading and writing) with its content. Returns 0 or the errno.
using CommitContentWriter = std::function<int(int fd)>;

// Called right before the rename; false when the rename must not be made after all (the file changed
// meanwhile).
using CommitRenameCheck = std::function<bool()>;

// Replaces the target's file with a new one that `write_content` fills (invariants 1, 2, 4 to 7). `old_fd`:
// the old file, opened through the target under the lock; `held`: its fstat. Call with the lock held.
// Returns true, or false with *failure filled; the target then remembers nothing new. When `may_rename` is
// given and says no, the new file is removed and the failure's error is EAGAIN.
bool commit_replace_file(CommitTarget &target, int old_fd, const struct stat &held,
                         const CommitContentWriter &write_content, CommitFailure *failure,
                         const CommitRenameCheck &may_rename = nullptr);
// Told of each stretch of the new file once it is written, in order.
using CommitWritten = std::function<void(std::string_view written)>;

// How much of a piece is written at a time: `written` hears of stretches of at most this many bytes, so that
// the caller can digest them while they are still in the processor's cache, and let their pages go.
constexpr size_t COMMIT_WRITE_STRETCH_BYTES = size_t{1} << 20;

// A piece of a new file: `bytes`, or, with `from_old` set, the same bytes as they stand in the old file at
// `offset`, which the kernel copies from there (copy_file_range: no pass through this process's memory, and
// on a file system that shares blocks, no copy at all). Where the kernel cannot copy (another file system
// type, an old kernel) or the old file ends too soon (another program cut it short), `bytes` are written
// instead, from there on.
struct CommitPiece {
    std::string_view bytes;
    bool from_old = false;
    off_t offset = 0;
};

// The same with `pieces` written or copied one after the other; `written`, when given, hears of each stretch
// that is written (not of what the kernel copies).
bool commit_replace_file(CommitTarget &target, int old_fd, const struct stat &held,
                         const std::vector<CommitPiece> &pieces, CommitFailure *failure,
                         const CommitRenameCheck &may_rename = nullptr, const CommitWritten &written = nullptr);

// Writes all of `bytes` at the descriptor's offset, again after EINTR and short writes. False with errno set
// (EIO for a write that wrote nothing).
bool commit_write_all(int fd, std::string_view bytes);

// The registry status for a failure's errno: ERROR_ACCESS_DENIED for permissions and read-only file
// systems, ERROR_FILE_NOT_FOUND, ERROR_NOT_ENOUGH_MEMORY, ERROR_DISK_FULL for a full disk or quota, else
// ERROR_WRITE_FAULT.
LONG commit_status_from_errno(int error);

#endif
