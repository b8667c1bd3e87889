// Replacing a registry file as a whole; the invariants are listed in file_commit.h.
//
// Cost of a replacement: writing the pieces (the new file's size), one fsync of the file and one of the
// folder. The disk is set to writing each 8 MB as soon as they are written (sync_file_range, a hint), so
// that it is busy while the rest of a large file is written, and the fsync has less left to wait for.
// Taking the lock is one open and one flock; the search for stale temporary files reads the folder once,
// which a writer does once per file and run (the caller decides; it is cheap either way).
#include "platform/posix/commit/file_commit.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

const char LOCK_SUFFIX[] = ".hivehound-lock";
const char TEMPORARY_INFIX[] = ".hivehound-";
const size_t TEMPORARY_RANDOM_CHARACTERS = 6;  // mkstemp's XXXXXX
const char SPLIT_LINKS_VARIABLE[] = "HIVEHOUND_SPLIT_LINKS";

// Blocks SIGINT, SIGTERM and SIGHUP for its lifetime (invariant 5).
class InterruptsBlocked {
public:
    InterruptsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

bool write_all(int fd, std::string_view bytes) {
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

std::string base_name_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_temporary_name(const std::string &entry, const std::string &prefix) {
    if (entry.size() != prefix.size() + TEMPORARY_RANDOM_CHARACTERS || entry.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = prefix.size(); i < entry.size(); ++i) {
        const char c = entry[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// Gives the new file the old one's group and owner where this process may, then its mode (after the
// owner: a change of owner clears the set-id bits).
int carry_identity(int fd, const struct stat &held) {
    if (fchown(fd, held.st_uid, held.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), held.st_gid) != 0) {
        // Neither root nor a member of the file's group: the new file has this process's group, as any
        // editor that saves by rename gives it.
    }
    return fchmod(fd, held.st_mode & 07777) == 0 ? 0 : errno;
}

}  // namespace

std::string commit_resolved_path(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string commit_folder_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

CommitLock::~CommitLock() {
    if (fd_ >= 0) close(fd_);  // releases the flock
}

int CommitLock::acquire(const std::string &real_path) {
    if (fd_ >= 0) return 0;
    const std::string lock_path = real_path + LOCK_SUFFIX;
    // Not followed if it is a link, and never a FIFO or device to block on: it must be a file of its own.
    const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | flags, 0666);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) fd = open(lock_path.c_str(), O_RDONLY | flags);  // theirs
    if (fd < 0) return errno;
    struct stat info;
    const int error = fstat(fd, &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : EINVAL;
    if (error) {
        close(fd);
        return error;
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            close(fd);
            return error;
        }
    }
    fd_ = fd;
    return 0;
}

int commit_remove_stale_temporaries(const std::string &real_path) {
    const std::string folder = commit_folder_of(real_path);
    const std::string prefix = base_name_of(real_path) + TEMPORARY_INFIX;
    DIR *directory = opendir(folder.c_str());
    if (!directory) return 0;
    int removed = 0;
    while (dirent *entry = readdir(directory)) {
        if (!is_temporary_name(entry->d_name, prefix)) continue;
        const std::string path = folder + "/" + entry->d_name;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat info;
        // A writer holds the flock of its temporary file until the file is renamed or removed; one that we
        // can take belongs to a writer that is gone.
        if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            unlink(path.c_str()) == 0)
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

int commit_replace_file(const std::string &real_path, const struct stat &held,
                        const std::vector<std::string_view> &pieces) {
    InterruptsBlocked blocked;
    std::string temporary = real_path + TEMPORARY_INFIX + std::string(TEMPORARY_RANDOM_CHARACTERS, 'X');
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) return errno;
    auto fail = [&](int error) {
        close(fd);
        unlink(temporary.c_str());
        return error;
    };
    // No other writer of this file runs now (we hold its lock), so nobody else can be waiting for this one.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
    if (const int error = carry_identity(fd, held)) return fail(error);
    WritebackStarter writeback{fd};
    for (std::string_view piece : pieces) {
        if (!write_all(fd, piece)) return fail(errno);
        writeback.written(piece.size());
    }
    if (fsync(fd) != 0) return fail(errno);
    if (rename(temporary.c_str(), real_path.c_str()) != 0) return fail(errno);
    if (close(fd) != 0) {
        // The data were fsynced above, so a late close error loses nothing.
    }
    const int folder = open(commit_folder_of(real_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return 0;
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
