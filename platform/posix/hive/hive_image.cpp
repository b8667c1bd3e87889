// Reading a hive and its logs into a private copy, and opening libhivex on it (see hive_image.h).
//
// libhivex opens hives by path only. The copy is an anonymous memory file (memfd) on Linux, which libhivex
// opens through /proc/self/fd; elsewhere a temporary file unlinked at once, opened through /dev/fd. Either
// way the copy is this process's alone: another program that rewrites or truncates the hive file meanwhile
// changes nothing that is being read.
//
// Cost: a clean hive is one kernel copy from the file into the memfd (no buffer of ours is filled, so
// nothing is zeroed or copied twice). A dirty or damaged one is read into a buffer, recovered there, and
// written into the memfd: for a moment the hive is in memory twice.
#include "platform/posix/hive/hive_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sendfile.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/commit/file_commit.h"

namespace {

// A hive's bins size is a 32-bit number, so no hive is larger than this.
const uint64_t LARGEST_HIVE_FILE_BYTES = HIVE_BASE_BLOCK_BYTES + 0xFFFFFFFFull;
const size_t BINS_SIZE_OFFSET = 40;
const size_t COPY_BLOCK_BYTES = 1 << 20;
const char *const LOG_SUFFIXES[] = {".LOG1", ".LOG2", ".LOG"};

uint32_t le32(const std::string &bytes, size_t at) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + at);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Checks that `fd` is a regular file that a hive could be: a pipe or a device is refused unread, since it
// could block or never end. False with *reason otherwise.
bool is_regular_file(int fd, struct stat *info, std::string *reason) {
    if (fstat(fd, info) != 0) {
        *reason = strerror(errno);
    } else if (S_ISDIR(info->st_mode)) {
        *reason = strerror(EISDIR);
    } else if (!S_ISREG(info->st_mode)) {
        *reason = "not a regular file (a device, a pipe or a socket)";
    } else if (static_cast<uint64_t>(info->st_size) > LARGEST_HIVE_FILE_BYTES) {
        *reason = "larger than any hive can be";
    } else {
        return true;
    }
    return false;
}

// Reads from `fd` at `offset` until `size` bytes or the end of the file; returns how many, or -1.
ssize_t read_at(int fd, char *into, size_t size, off_t offset) {
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, into + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;  // cut short while it was read: what is there is the file
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool read_whole_file(int fd, size_t size, std::string *bytes, std::string *reason) {
    bytes->resize(size);
    const ssize_t got = read_at(fd, &(*bytes)[0], size, 0);
    if (got < 0) {
        *reason = strerror(errno);
        return false;
    }
    bytes->resize(static_cast<size_t>(got));
    return true;
}

// Reads the whole regular file `name` of the open folder `folder`.
bool read_whole_file_at(int folder, const std::string &name, std::string *bytes, std::string *reason) {
    const int fd = openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *reason = strerror(errno);
        return false;
    }
    struct stat info;
    const bool ok = is_regular_file(fd, &info, reason) && read_whole_file(fd, static_cast<size_t>(info.st_size), bytes, reason);
    close(fd);
    return ok;
}

// An anonymous file in memory, and the path by which libhivex can open it; -1 on failure.
int make_memory_file() {
#ifdef __linux__
    return memfd_create("hivehound-hive", MFD_CLOEXEC);
#else
    std::string name = (getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    name += "/hivehound-hive-XXXXXX";
    const int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd >= 0) unlink(name.c_str());
    return fd;
#endif
}

}  // namespace

std::string hive_descriptor_path(int fd) {
#ifdef __linux__
    return "/proc/self/fd/" + std::to_string(fd);
#else
    return "/dev/fd/" + std::to_string(fd);
#endif
}

namespace {


// Copies `size` bytes of `from` into `to`, by the kernel where it can; true only when all of them came.
bool copy_file_into(int from, int to, size_t size) {
    size_t copied = 0;
#ifdef __linux__
    off_t offset = 0;
    while (copied < size) {
        const ssize_t n = sendfile(to, from, &offset, size - copied);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        copied += static_cast<size_t>(n);
    }
    if (copied == size) return true;
    if (copied > 0) return false;  // the file changed under the copy
#endif
    std::string block(COPY_BLOCK_BYTES, '\0');
    while (copied < size) {
        const ssize_t got = read_at(from, &block[0], std::min(block.size(), size - copied), static_cast<off_t>(copied));
        if (got <= 0 || !commit_write_all(to, std::string_view(block.data(), static_cast<size_t>(got)))) return false;
        copied += static_cast<size_t>(got);
    }
    return true;
}

// Dirty as Windows judges a primary file: its sequence numbers differ, or its base block is not whole and
// right. Only then are the logs read at all.
bool primary_is_dirty(const std::string &bytes) {
    if (bytes.size() < HIVE_BASE_BLOCK_BYTES) return true;
    const auto *block = reinterpret_cast<const unsigned char *>(bytes.data());
    return le32(bytes, 4) != le32(bytes, 8) ||
           hive_base_block_checksum(block) != le32(bytes, HIVE_BASE_BLOCK_CHECKSUM_OFFSET);
}

std::string folder_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The logs beside `path` in the open folder `folder`, in the order LOG1, LOG2, LOG; names compared without
// case, as Windows' file systems compare them. A log that cannot be read is left out with a reason in
// *skipped.
std::vector<HiveLog> read_logs(int folder, const std::string &path, std::string *skipped) {
    std::vector<HiveLog> logs;
    const std::string folder_path = folder_of(path);
    const std::string base = base_name(path);
    const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = listing >= 0 ? fdopendir(listing) : nullptr;
    if (!dir) {
        if (listing >= 0) close(listing);
        return logs;
    }
    std::vector<std::string> found(sizeof LOG_SUFFIXES / sizeof LOG_SUFFIXES[0]);
    while (const dirent *entry = readdir(dir)) {
        for (size_t i = 0; i < found.size(); ++i) {
            if (found[i].empty() && strcasecmp(entry->d_name, (base + LOG_SUFFIXES[i]).c_str()) == 0)
                found[i] = entry->d_name;
        }
    }
    closedir(dir);
    for (const std::string &name : found) {
        if (name.empty()) continue;
        HiveLog log;
        log.path = folder_path == "." && path.find('/') == std::string::npos ? name : folder_path + "/" + name;
        std::string reason;
        if (read_whole_file_at(folder, name, &log.bytes, &reason))
            logs.push_back(std::move(log));
        else
            *skipped += (skipped->empty() ? "" : "; ") + log.path + " cannot be read: " + reason;
    }
    return logs;
}

std::string log_uses(const HiveRecovery &recovery) {
    std::string text;
    for (const HiveRecovery::LogUse &use : recovery.applied) {
        if (!text.empty()) text += ", ";
        text += base_name(use.path) + " (" + std::to_string(use.entries) + (use.entries == 1 ? " entry, " : " entries, ") +
                std::to_string(use.pages) + (use.pages == 1 ? " page)" : " pages)");
    }
    return text;
}

}  // namespace

namespace {

// A primary that needs nothing done: clean, and exactly as long as its base block says.
bool needs_no_recovery(const std::string &base_block, uint64_t file_size) {
    return base_block.size() == HIVE_BASE_BLOCK_BYTES && !primary_is_dirty(base_block) &&
           file_size == HIVE_BASE_BLOCK_BYTES + le32(base_block, BINS_SIZE_OFFSET);
}

// The fast path: the kernel copies the file into the memory file. False (nothing kept) when the file
// changed size under the copy; the caller then reads it the slow way.
bool copy_clean_primary(int file, size_t size, HiveImage *image) {
    const int memory = make_memory_file();
    if (memory < 0) return false;
    if (!copy_file_into(file, memory, size)) {
        close(memory);
        return false;
    }
    image->fd = memory;
    image->size = size;
    return true;
}

// The slow path: the file into a buffer, the buffer recovered, the result into the memory file.
bool recover_primary(int folder, const std::string &path, int file, size_t size, bool use_logs, HiveImage *image,
                     std::string *reason) {
    std::string bytes;
    if (!read_whole_file(file, size, &bytes, reason)) return false;
    if (bytes.size() < 4 || memcmp(bytes.data(), "regf", 4) != 0) {
        *reason = "not a hive file (it does not begin with \"regf\")";
        image->not_a_hive = true;
        return false;
    }
    image->dirty = primary_is_dirty(bytes);
    image->sequence_numbers_differ = bytes.size() >= 12 && le32(bytes, 4) != le32(bytes, 8);
    std::vector<HiveLog> logs;
    std::string skipped;
    if (image->dirty && use_logs) logs = read_logs(folder, path, &skipped);
    if (!hive_recover(&bytes, logs, use_logs, &image->recovery, reason)) return false;
    // Without a log to look at, the reason is only what kept the logs from being read, if anything.
    if (logs.empty() && image->recovery.state == HIVE_RECOVERY_NO_LOGS) image->recovery.stop_reason = skipped;
    const int memory = make_memory_file();
    if (memory < 0 || !commit_write_all(memory, bytes)) {
        *reason = std::string("cannot make its copy in memory: ") + strerror(errno);
        if (memory >= 0) close(memory);
        return false;
    }
    image->fd = memory;
    image->size = bytes.size();
    image->base_block = bytes.substr(0, HIVE_BASE_BLOCK_BYTES);
    return true;
}

}  // namespace

bool hive_image_load(int file, int folder, const std::string &path, bool use_logs, HiveImage *image,
                     std::string *reason) {
    struct stat info;
    if (!is_regular_file(file, &info, reason)) return false;
    if (!hive_file_identity(file, &image->file)) {
        *reason = strerror(errno);
        return false;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    image->base_block.resize(HIVE_BASE_BLOCK_BYTES);
    const ssize_t got = read_at(file, &image->base_block[0], HIVE_BASE_BLOCK_BYTES, 0);
    image->base_block.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return (needs_no_recovery(image->base_block, size) && copy_clean_primary(file, size, image)) ||
           recover_primary(folder, path, file, size, use_logs, image, reason);
}

bool hive_file_identity(int fd, HiveFileIdentity *identity) {
    struct stat info;
    if (fstat(fd, &info) != 0) return false;
    *identity = HiveFileIdentity();
    identity->device = info.st_dev;
    identity->inode = info.st_ino;
    identity->size = info.st_size;
    identity->modified = info.st_mtim;
    // A file too short to hold them, or one that is no regular file, has none: zeros.
    unsigned char head[12];
    if (S_ISREG(info.st_mode) && pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)) {
        for (int i = 0; i < 2; ++i) {
            const unsigned char *at = head + 4 + 4 * i;
            identity->sequence[i] = static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
                                    static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
        }
    }
    return true;
}

std::string hive_file_change(int folder, const std::string &name, const HiveFileIdentity &read) {
    struct stat info;
    if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? std::string("it no longer exists")
                               : std::string("it can no longer be looked at: ") + strerror(errno);
    }
    if (info.st_dev != read.device || info.st_ino != read.inode) return "another file now has its name";
    if (info.st_size != read.size) {
        return "it is now " + std::to_string(static_cast<long long>(info.st_size)) + " bytes long, not " +
               std::to_string(static_cast<long long>(read.size));
    }
    HiveFileIdentity now;
    const int fd = openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    const bool looked = fd >= 0 && hive_file_identity(fd, &now);
    const int error = errno;
    if (fd >= 0) close(fd);
    if (!looked) return std::string("it can no longer be read: ") + strerror(error);
    if (now.modified.tv_sec != read.modified.tv_sec || now.modified.tv_nsec != read.modified.tv_nsec ||
        now.sequence[0] != read.sequence[0] || now.sequence[1] != read.sequence[1])
        return "it was written again";
    return std::string();
}

void hive_image_close(HiveImage *image) {
    if (image->fd >= 0) close(image->fd);
    image->fd = -1;
}

hive_h *hive_image_open(const HiveImage &image, int flags, HiveImageView *view) {
    hive_h *hive = hivex_open(hive_descriptor_path(image.fd).c_str(), flags);
    if (hive && view && image.size > 0) {
        void *mapped = mmap(nullptr, image.size, PROT_READ, MAP_SHARED, image.fd, 0);
        if (mapped == MAP_FAILED) {
            const int error = errno;
            hivex_close(hive);
            errno = error;
            return nullptr;
        }
        view->data = static_cast<const unsigned char *>(mapped);
        view->size = image.size;
    }
    return hive;
}

void hive_image_view_close(HiveImageView *view) {
    if (view->data) munmap(const_cast<unsigned char *>(view->data), view->size);
    *view = HiveImageView();
}

// A base block taken from a log says nothing trustworthy about how new the primary's bins were, so the
// replay may have put older pages over newer ones: such a hive is read, but not made the truth on disk.
bool hive_image_writable(const HiveImage &image) {
    const HiveRecoveryState state = image.recovery.state;
    return !image.recovery.mended && !image.recovery.base_block_from_log &&
           (state == HIVE_RECOVERY_CLEAN || state == HIVE_RECOVERY_REPLAYED);
}

std::vector<std::string> hive_image_notes(const HiveImage &image, bool for_commit) {
    const HiveRecovery &recovery = image.recovery;
    // What a reader is told the hive is searched as, and that it is never written: at a commit, the caller
    // says what becomes of the changes instead.
    const auto read_as = [&](const std::string &how) { return for_commit ? std::string() : how; };
    std::vector<std::string> notes;
    for (const std::string &warning : recovery.warnings)
        notes.push_back(warning + (recovery.mended ? read_as("; it is never written") : ""));
    // A base block taken from a log has its warning above, which names the log.
    const std::string never_written = recovery.base_block_from_log ? read_as("; it is never written") : "";
    switch (recovery.state) {
    case HIVE_RECOVERY_CLEAN:
        break;
    case HIVE_RECOVERY_REPLAYED:
        notes.push_back("dirty hive: its transaction logs were applied: " + log_uses(recovery) + never_written);
        break;
    case HIVE_RECOVERY_STOPPED:
        notes.push_back("dirty hive: the replay of its transaction logs stopped early: " +
                        recovery.stop_reason + "; " +
                        (recovery.applied.empty() ? std::string("nothing was applied") : "applied before that: " + log_uses(recovery)) +
                        read_as("; it is searched as far as it was recovered, and never written"));
        break;
    case HIVE_RECOVERY_NO_LOGS:
        // A base block that is only damaged has its warning above; this is for a write that had not ended.
        if (!image.sequence_numbers_differ) break;
        notes.push_back("the hive's transaction logs hold changes not yet in the file (its sequence numbers differ)" +
                        read_as("; it is searched as it is, and never written") +
                        (recovery.stop_reason.empty() ? std::string() : " (" + recovery.stop_reason + ")"));
        break;
    case HIVE_RECOVERY_LOGS_UNUSED:
        notes.push_back("dirty hive: its transaction logs hold changes not yet in the file, which --no-logs leaves "
                        "out" + read_as("; it is searched as it is, and never written"));
        break;
    }
    return notes;
}
