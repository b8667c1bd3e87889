// Replacing a registry file as a whole; the invariants are listed in file_commit.h.
//
// Every name is reached through the folder that CommitTarget opened at loading, with the *at calls and
// O_NOFOLLOW, so no path is resolved again after the file was loaded.
//
// Cost of a replacement: writing the pieces (the new file's size; the pieces that stand in the old file are copied by
// the kernel, copy_file_range, without a pass through this process's memory), one fsync of the file and one of the
// folder, and a listing and copy of the old file's extended attributes (a few system calls; none when it has none). The
// disk is set to writing each 8 MB as soon as they are written (sync_file_range, a hint), so that it is busy while the
// rest of a large file is written, and the fsync has less left to wait for. Taking a free lock is one open and one
// flock; a busy one is tried again every LOCK_RETRY_MS, which keeps a waiting writer's answer to a signal that quick.
// The search for stale temporary files reads the folder once, which a writer does once per commit.
#include "platform/posix/commit/file_commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/registry_seam.h"

namespace {

const char LOCK_SUFFIX[] = ".hivehound-lock";
const char TEMPORARY_INFIX[] = ".hivehound-";
const size_t TEMPORARY_RANDOM_CHARACTERS = 6;
const char TEMPORARY_CHARACTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const int TEMPORARY_NAME_ATTEMPTS = 100;
const char SPLIT_LINKS_VARIABLE[] = "HIVEHOUND_SPLIT_LINKS";
const long LOCK_RETRY_MS = 10;
const long LOCK_NOTE_AFTER_MS = 1000;
const int INTERRUPT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
const char ACCESS_ACL_ATTRIBUTE[] = "system.posix_acl_access";

#ifdef O_PATH
const int FOLDER_OPEN_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;  // needs no read permission on the folder
#else
const int FOLDER_OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Blocks SIGINT, SIGTERM and SIGHUP for its lifetime (invariant 5).
class InterruptsBlocked {
public:
    InterruptsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal_number : INTERRUPT_SIGNALS) sigaddset(&blocked, signal_number);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

// True when a signal asks the run to end: one the commit policy has caught and holds until the commit is
// over, or one that waits, blocked, and is not ignored (Linux keeps even an ignored signal pending while it
// is blocked: a nohup'ed run's SIGHUP must not count).
bool interrupt_waiting() {
    if (commit_policy_signal_waiting()) return true;
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (int signal_number : INTERRUPT_SIGNALS) {
        struct sigaction action;
        if (sigismember(&pending, signal_number) == 1 && sigaction(signal_number, nullptr, &action) == 0 &&
            action.sa_handler != SIG_IGN)
            return true;
    }
    return false;
}

long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleep_ms(long milliseconds) {
    timespec pause{0, milliseconds * 1000000};
    nanosleep(&pause, nullptr);
}


// Starts the disk writing what has been written so far, a stretch at a time, so that much of a large file is
// on its way to the disk while the rest is written. Only a hint to the kernel (its failure changes nothing):
// the fsync is still what makes the file durable.
struct WritebackStarter {
    static const off_t STRETCH_BYTES = off_t{8} << 20;
    int fd;
    off_t started = 0, done = 0;

    void written(size_t bytes) {
        done += static_cast<off_t>(bytes);
#ifdef SYNC_FILE_RANGE_WRITE
        if (done - started < STRETCH_BYTES) return;
        sync_file_range(fd, started, done - started, SYNC_FILE_RANGE_WRITE);
        started = done;
#endif
    }
};

bool is_temporary_name(const std::string &entry, const std::string &prefix) {
    if (entry.size() != prefix.size() + TEMPORARY_RANDOM_CHARACTERS || entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < entry.size(); ++i) {
        if (!strchr(TEMPORARY_CHARACTERS, entry[i]) || entry[i] == '\0') return false;
    }
    return true;
}

// Makes "<name>.hivehound-XXXXXX" in the target's folder, 0600, never through a link (O_EXCL). Returns the
// descriptor with *name set, or -1 with errno.
int create_temporary(const CommitTarget &target, std::string *name) {
    const size_t choices = sizeof TEMPORARY_CHARACTERS - 1;
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        unsigned char random[TEMPORARY_RANDOM_CHARACTERS];
        if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
            const unsigned long long mix = static_cast<unsigned long long>(monotonic_ms()) * 0x9E3779B97F4A7C15ull ^
                                           static_cast<unsigned long long>(getpid()) << 20 ^
                                           static_cast<unsigned long long>(attempt);
            for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(mix >> (8 * i));
        }
        *name = target.name() + TEMPORARY_INFIX;
        for (unsigned char byte : random) *name += TEMPORARY_CHARACTERS[byte % choices];
        const int fd = openat(target.folder(), name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// The mode of a new lock file: read and write for each class of users whom `file_mode` lets write the file,
// and for the owner. Whoever can open the lock file can keep every writer waiting, so nobody else may.
mode_t lock_file_mode(mode_t file_mode) {
    mode_t mode = 0600;
    if (file_mode & S_IWGRP) mode |= file_mode & 0060;
    if (file_mode & S_IWOTH) mode |= file_mode & 0006;
    return mode;
}

// Opens the lock file in the target's folder, made if it is missing, never through a link: the file's own
// (owner and group where this process may give them, so that root's run leaves its owner a lock that the
// owner can take), with `mode`. -1 with errno.
int open_lock_file(const CommitTarget &target, const std::string &lock_name, const struct stat &file) {
    const mode_t mode = lock_file_mode(file.st_mode);
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;  // a FIFO in its place must not block the open
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = openat(target.folder(), lock_name.c_str(), O_RDWR | O_CREAT | O_EXCL | flags, mode);
        if (fd >= 0) {
            if (fchown(fd, file.st_uid, file.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), file.st_gid) != 0) {
                // Neither root nor a member of the file's group: the lock file is this writer's.
            }
            fchmod(fd, mode);  // after the owner; and the umask must not keep the file's other writers out
            return fd;
        }
        if (errno != EEXIST) return -1;
        // Another writer's: whichever access its mode gives this process does for a flock.
        for (int access : {O_RDWR, O_RDONLY, O_WRONLY}) {
            fd = openat(target.folder(), lock_name.c_str(), access | flags);
            if (fd >= 0) return fd;
            if (errno != EACCES && errno != EPERM) break;
        }
        if (errno != ENOENT) return -1;  // else removed between the two opens: made again
    }
    return -1;
}

// Why a lock file of status `info` is not to be used, or "" when it may be (invariant 3).
std::string lock_status_refusal(const struct stat &info, const std::string &lock_path, uid_t file_owner) {
    const std::string remove_it = "; remove it to write the file";
    if (!S_ISREG(info.st_mode)) return "its lock file " + lock_path + " is not a regular file" + remove_it;
    if (info.st_nlink != 1) return "its lock file " + lock_path + " has other hard links" + remove_it;
    if (info.st_uid != 0 && info.st_uid != file_owner && info.st_uid != geteuid())
        return "its lock file " + lock_path + " belongs to user " + std::to_string(info.st_uid) +
               ", who is neither root nor the file's owner, and could keep every writer waiting" + remove_it;
    return "";
}

std::string lock_file_refusal(int fd, const std::string &lock_path, uid_t file_owner) {
    struct stat info;
    if (fstat(fd, &info) != 0) return strerror(errno);
    return lock_status_refusal(info, lock_path, file_owner);
}

const char LINKED_LOCK_FILE[] = " is a symbolic link, which is not followed; remove it to write the file";

// The value of attribute `name` of `fd` into *value; false with errno on failure.
bool read_attribute(int fd, const char *name, std::string *value) {
    for (;;) {
        const ssize_t size = fgetxattr(fd, name, nullptr, 0);
        if (size < 0) return false;
        value->resize(static_cast<size_t>(size));
        const ssize_t got = fgetxattr(fd, name, size > 0 ? &(*value)[0] : nullptr, value->size());
        if (got >= 0) {
            value->resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;  // else it grew meanwhile
    }
}

// The names of the attributes of `fd` that this process can see (trusted.* only with CAP_SYS_ADMIN), into
// *names. False with errno on failure; a file system without attributes has none (ENOTSUP is no failure).
bool list_attributes(int fd, std::vector<std::string> *names) {
    std::string list;
    for (;;) {
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0) return errno == ENOTSUP;
        list.resize(static_cast<size_t>(size));
        const ssize_t got = flistxattr(fd, size > 0 ? &list[0] : nullptr, list.size());
        if (got >= 0) {
            list.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE) return false;
    }
    for (size_t at = 0; at < list.size();) {
        const size_t end = list.find('\0', at);
        names->push_back(list.substr(at, end - at));
        at = end == std::string::npos ? list.size() : end + 1;
    }
    return true;
}

bool fail_step(CommitFailure *failure, const std::string &step, int error, bool attribute = false) {
    failure->error = error;
    failure->step = step;
    failure->attribute = attribute;
    return false;
}

// Gives the new file the old one's group and owner where this process may, then its mode (after the
// owner: a change of owner clears the set-id bits), then the old file's extended attributes. An access ACL
// comes after the mode: setting it makes the mode's group bits its mask, which the old mode's group bits
// already are; a chmod after it would make the mask the mode's group bits instead.
bool carry_identity(int fd, int old_fd, const struct stat &held, CommitFailure *failure) {
    if (fchown(fd, held.st_uid, held.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), held.st_gid) != 0) {
        // Neither root nor a member of the file's group: the new file has this process's group, as any
        // editor that saves by rename gives it.
    }
    std::vector<std::string> names;
    if (!list_attributes(old_fd, &names)) return fail_step(failure, "read the extended attributes of", errno, true);
    bool has_access_acl = false;
    for (const std::string &name : names) has_access_acl |= name == ACCESS_ACL_ATTRIBUTE;
    // The folder's default ACL may have given the new file one that the old file does not have.
    if (!has_access_acl) fremovexattr(fd, ACCESS_ACL_ATTRIBUTE);
    if (fchmod(fd, held.st_mode & 07777) != 0) return fail_step(failure, "keep the mode of", errno);
    for (const std::string &name : names) {
        std::string value, now;
        if (!read_attribute(old_fd, name.c_str(), &value)) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return fail_step(failure, "read the extended attribute \"" + name + "\" of", errno, true);
        }
        if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0) continue;
        const int error = errno;
        // A label that the system gave the new file already (SELinux's, say) need not be set again.
        if (read_attribute(fd, name.c_str(), &now) && now == value) continue;
        return fail_step(failure, "keep the extended attribute \"" + name + "\" of", error, true);
    }
    return true;
}

void flush_folder(const CommitTarget &target) {
    const int folder = openat(target.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
}

}  // namespace

bool commit_write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}


CommitTarget::~CommitTarget() {
    if (folder_ >= 0) close(folder_);
}

int CommitTarget::pin(const std::string &path) {
    if (folder_ >= 0) close(folder_);
    folder_ = -1;
    known_ = false;
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return errno;
    real_path_ = resolved;
    const size_t slash = real_path_.rfind('/');
    const std::string folder = slash == 0 ? "/" : real_path_.substr(0, slash);
    name_ = real_path_.substr(slash + 1);
    if (name_.empty()) name_ = ".";  // the root folder itself, which is no file to read
    folder_ = open(folder.c_str(), FOLDER_OPEN_FLAGS);
    return folder_ >= 0 ? 0 : errno;
}

int CommitTarget::stat_file(struct stat *info) const {
    return fstatat(folder_, name_.c_str(), info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int CommitTarget::open_file(int flags) const {
    return openat(folder_, name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

void CommitTarget::remember(const struct stat &info) {
    known_ = true;
    device_ = info.st_dev;
    inode_ = info.st_ino;
    owner_ = info.st_uid;
}

std::string CommitTarget::replaced_by(const struct stat &info) const {
    if (S_ISLNK(info.st_mode)) return replaced_by_error(ELOOP);
    if (!S_ISREG(info.st_mode)) return "was replaced by something that is not a regular file since this run read it";
    if (!known_ || (info.st_dev == device_ && info.st_ino == inode_)) return "";
    if (info.st_dev != device_) return "was replaced by a file on another file system since this run read it";
    if (info.st_uid != owner_)
        return "was replaced by a file of another owner (user " + std::to_string(info.st_uid) +
               ") since this run read it";
    return "";
}

std::string CommitTarget::replaced_by_error(int error) {
    return error == ELOOP ? "was replaced by a symbolic link since this run read it, which a write does not follow"
                          : "";
}

int CommitTarget::write_refusal() const {
    struct stat info;
    if (const int error = stat_file(&info)) return error;
    if (S_ISLNK(info.st_mode)) return ELOOP;
    if ((info.st_mode & 0222) == 0) return EACCES;
    if (faccessat(folder_, name_.c_str(), W_OK, 0) != 0) return errno;
    if (faccessat(folder_, ".", W_OK, 0) != 0) return errno;
    struct statvfs file_system;
    if (fstatvfs(folder_, &file_system) == 0 && (file_system.f_flag & ST_RDONLY)) return EROFS;
    return 0;
}

void CommitTarget::note_write_refusal(int error, const std::string &shown_path) const {
    if (error != EROFS || read_only_noted_) return;
    read_only_noted_ = true;
    fprintf(stderr, "hivehound: cannot write %s: %s\n", shown_path.c_str(), strerror(EROFS));
}

CommitLock::~CommitLock() {
    if (fd_ >= 0) close(fd_);  // releases the flock
}

int CommitLock::acquire(const CommitTarget &target, std::string *reason) {
    if (fd_ >= 0) return 0;
    const std::string lock_name = target.name() + LOCK_SUFFIX;
    const std::string lock_path = target.real_path() + LOCK_SUFFIX;
    struct stat file;
    if (target.stat_file(&file) != 0) {
        file.st_mode = S_IFREG | 0600;
        file.st_uid = geteuid();
        file.st_gid = getegid();
    }
    const int fd = open_lock_file(target, lock_name, file);
    if (fd < 0) {
        const int error = errno;
        *reason = error == ELOOP ? "its lock file " + lock_path + LINKED_LOCK_FILE : std::string(strerror(error));
        return error;
    }
    const std::string refusal = lock_file_refusal(fd, lock_path, file.st_uid);
    if (!refusal.empty()) {
        close(fd);
        *reason = refusal;
        return EPERM;
    }
    // Tried again and again rather than waited for in flock(2): a signal must end the wait at once, and the
    // commit policy's handler restarts an interrupted call.
    InterruptsBlocked blocked;
    const long long started = monotonic_ms();
    bool noted = false;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EWOULDBLOCK) {
            close(fd);
            *reason = strerror(error);
            return error;
        }
        if (interrupt_waiting()) {
            close(fd);
            *reason = "a signal ended the wait for its lock file " + lock_path + ", held by another run";
            return EINTR;
        }
        if (!noted && monotonic_ms() - started >= LOCK_NOTE_AFTER_MS) {
            fprintf(stderr, "hivehound: waiting for %s, held by another run...\n", lock_path.c_str());
            noted = true;
        }
        sleep_ms(LOCK_RETRY_MS);
    }
    fd_ = fd;
    return 0;
}

int commit_remove_stale_temporaries(const CommitTarget &target) {
    const std::string prefix = target.name() + TEMPORARY_INFIX;
    const int listing = openat(target.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *directory = listing >= 0 ? fdopendir(listing) : nullptr;
    if (!directory) {
        if (listing >= 0) close(listing);
        return 0;
    }
    int removed = 0;
    while (dirent *entry = readdir(directory)) {
        if (!is_temporary_name(entry->d_name, prefix)) continue;
        const int fd = openat(target.folder(), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat info, named;
        // A writer holds the flock of its temporary file until the file is renamed or removed; one that we
        // can take belongs to a writer that is gone. The name must still be that file when it is removed.
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(target.folder(), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == info.st_dev && named.st_ino == info.st_ino &&
            unlinkat(target.folder(), entry->d_name, 0) == 0)
            ++removed;
        close(fd);
    }
    closedir(directory);
    return removed;
}

bool commit_may_split_links() {
    const char *setting = getenv(SPLIT_LINKS_VARIABLE);
    return setting && strcmp(setting, "1") == 0;
}

bool commit_replace_file(CommitTarget &target, int old_fd, const struct stat &held,
                         const CommitContentWriter &write_content, CommitFailure *failure,
                         const CommitRenameCheck &may_rename) {
    InterruptsBlocked blocked;
    std::string temporary;
    const int fd = create_temporary(target, &temporary);
    if (fd < 0) return fail_step(failure, "create a new file beside", errno);
    auto discard = [&]() {
        close(fd);
        unlinkat(target.folder(), temporary.c_str(), 0);
        return false;
    };
    auto give_up = [&](const char *step, int error) {
        fail_step(failure, step, error);
        return discard();
    };
    // No other writer of this file runs now (we hold its lock), so nobody else can be waiting for this one.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return give_up("lock a new file beside", errno);
    if (const int error = write_content(fd)) return give_up("write a new copy of", error);
    if (!carry_identity(fd, old_fd, held, failure)) return discard();
    if (fsync(fd) != 0) return give_up("flush a new copy of", errno);
    if (may_rename && !may_rename()) return give_up("replace", EAGAIN);
    if (renameat(target.folder(), temporary.c_str(), target.folder(), target.name().c_str()) != 0)
        return give_up("replace", errno);
    struct stat written;
    if (fstat(fd, &written) == 0) target.remember(written);
    if (close(fd) != 0) {
        // The data were fsynced above, so a late close error loses nothing.
    }
    flush_folder(target);
    if (commit_seam_after_replace) commit_seam_after_replace(target.real_path());
    return true;
}

namespace {

// True when copy_file_range's failure says only that the kernel cannot copy between these files (or at all),
// so that writing the bytes will do.
bool copy_unsupported(int error) {
    return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EBADF ||
           error == ETXTBSY || error == EPERM;
}

// Copies [offset, offset + size) of `from` to `to`'s position, a stretch at a time. Returns how many bytes
// were copied (fewer at the end of a file cut short, or where the kernel cannot copy: *unsupported), or -1
// with errno for a failure of the write itself (a full disk, say).
ssize_t copy_from_old(int from, off_t offset, size_t size, int to, WritebackStarter *writeback, bool *unsupported) {
    size_t done = 0;
    while (done < size) {
        loff_t at = offset + static_cast<off_t>(done);
        const size_t stretch = std::min(size - done, static_cast<size_t>(WritebackStarter::STRETCH_BYTES));
        const ssize_t copied = copy_file_range(from, &at, to, nullptr, stretch, 0);
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0 && copy_unsupported(errno)) {
            *unsupported = true;
            break;
        }
        if (copied < 0) return -1;
        if (copied == 0) break;  // the end of the old file
        done += static_cast<size_t>(copied);
        writeback->written(static_cast<size_t>(copied));
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

bool commit_replace_file(CommitTarget &target, int old_fd, const struct stat &held,
                         const std::vector<CommitPiece> &pieces, CommitFailure *failure,
                         const CommitRenameCheck &may_rename, const CommitWritten &written) {
    return commit_replace_file(
        target, old_fd, held,
        [&](int fd) {
            WritebackStarter writeback{fd};
            bool unsupported = false;  // the kernel cannot copy: the rest is written
            for (const CommitPiece &piece : pieces) {
                std::string_view rest = piece.bytes;
                if (piece.from_old && !unsupported) {
                    const ssize_t copied =
                        copy_from_old(old_fd, piece.offset, rest.size(), fd, &writeback, &unsupported);
                    if (copied < 0) return errno;
                    rest.remove_prefix(static_cast<size_t>(copied));
                }
                while (!rest.empty()) {
                    const std::string_view stretch = rest.substr(0, COMMIT_WRITE_STRETCH_BYTES);
                    if (!commit_write_all(fd, stretch)) return errno;
                    writeback.written(stretch.size());
                    if (written) written(stretch);
                    rest.remove_prefix(stretch.size());
                }
            }
            return 0;
        },
        failure, may_rename);
}

LONG commit_status_from_errno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        default:
            return ERROR_WRITE_FAULT;
    }
}

namespace {

// Why the lock file that stands beside the target now would refuse a commit, or "". One that is missing is
// made by the commit, which the folder's check covers.
std::string existing_lock_refusal(const CommitTarget &target, uid_t file_owner) {
    struct stat lock;
    const std::string lock_path = target.real_path() + LOCK_SUFFIX;
    if (fstatat(target.folder(), (target.name() + LOCK_SUFFIX).c_str(), &lock, AT_SYMLINK_NOFOLLOW) != 0) return "";
    if (S_ISLNK(lock.st_mode)) return "its lock file " + lock_path + LINKED_LOCK_FILE;
    return lock_status_refusal(lock, lock_path, file_owner);
}

}  // namespace

// The checks of write_refusal, each with its own words, then what the commit itself refuses: another file
// in its place (invariant 8), other hard links (invariant 6) and a lock file that is not to be used.
std::string commit_refusal(const CommitTarget &target) {
    struct stat info;
    if (const int error = target.stat_file(&info))
        return error == ENOENT ? "it no longer exists" : std::string("it cannot be looked at: ") + strerror(error);
    const std::string replaced = target.replaced_by(info);
    if (!replaced.empty()) return "it " + replaced;
    if ((info.st_mode & 0222) == 0) return "it is read-only (its mode grants no one write permission)";
    if (faccessat(target.folder(), target.name().c_str(), W_OK, 0) != 0)
        return errno == EROFS ? "its file system is mounted read-only"
                              : std::string("this user may not write it (") + strerror(errno) + ")";
    if (faccessat(target.folder(), ".", W_OK, 0) != 0)
        return errno == EROFS ? "its file system is mounted read-only"
                              : std::string("this user may not write its folder, where a change is written into a "
                                            "new file that then replaces it (") + strerror(errno) + ")";
    struct statvfs file_system;
    if (fstatvfs(target.folder(), &file_system) == 0 && (file_system.f_flag & ST_RDONLY))
        return "its file system is mounted read-only";
    if (info.st_nlink > 1 && !commit_may_split_links())
        return "it has other hard links, which a new file would leave with the old contents (set "
               "HIVEHOUND_SPLIT_LINKS=1 to write it anyway)";
    return existing_lock_refusal(target, info.st_uid);
}

void (*commit_seam_after_replace)(const std::string &path) = nullptr;
