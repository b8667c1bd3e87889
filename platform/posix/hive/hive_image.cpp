// Reading a hive and its logs into a private copy, and opening libhivex on it (see hive_image.h).
//
// libhivex opens hives by path only. On Linux the copy is an anonymous memory file (memfd), which libhivex
// opens through /proc/self/fd; elsewhere it is a temporary file that is unlinked as soon as libhivex has it
// open. Either way the copy is this process's alone: another program that rewrites or truncates the hive
// file meanwhile changes nothing that is being read.
#include "platform/posix/hive/hive_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// A hive's bins size is a 32-bit number, so no hive is larger than this.
const uint64_t LARGEST_HIVE_FILE_BYTES = HIVE_BASE_BLOCK_BYTES + 0xFFFFFFFFull;
const char *const LOG_SUFFIXES[] = {".LOG1", ".LOG2", ".LOG"};

uint32_t le32(const std::string &bytes, size_t at) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + at);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Reads the whole regular file at `path`, and its identity into *identity when given. A pipe or a device
// is refused unread: it could block or never end.
bool read_whole_file(const std::string &path, std::string *bytes, std::string *reason,
                     HiveFileIdentity *identity = nullptr) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *reason = strerror(errno);
        return false;
    }
    struct stat info;
    bool ok = false;
    if (fstat(fd, &info) != 0) {
        *reason = strerror(errno);
    } else if (identity && !hive_file_identity(fd, identity)) {
        *reason = strerror(errno);
    } else if (S_ISDIR(info.st_mode)) {
        *reason = strerror(EISDIR);
    } else if (!S_ISREG(info.st_mode)) {
        *reason = "not a regular file (a device, a pipe or a socket)";
    } else if (static_cast<uint64_t>(info.st_size) > LARGEST_HIVE_FILE_BYTES) {
        *reason = "larger than any hive can be";
    } else {
        bytes->resize(static_cast<size_t>(info.st_size));
        size_t got = 0;
        while (got < bytes->size()) {
            const ssize_t n = read(fd, &(*bytes)[got], bytes->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *reason = strerror(errno);
                break;
            }
            if (n == 0) break;  // cut short while it was read: what is there is the file
            got += static_cast<size_t>(n);
        }
        bytes->resize(got);
        ok = reason->empty();
    }
    close(fd);
    return ok;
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

// The logs beside `path`, in the order LOG1, LOG2, LOG; names compared without case, as Windows' file
// systems compare them. A log that cannot be read is left out with a reason in *skipped.
std::vector<HiveLog> read_logs(const std::string &path, std::string *skipped) {
    std::vector<HiveLog> logs;
    const std::string folder = folder_of(path);
    const std::string base = base_name(path);
    DIR *dir = opendir(folder.c_str());
    if (!dir) return logs;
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
        log.path = folder == "." && path.find('/') == std::string::npos ? name : folder + "/" + name;
        std::string reason;
        if (read_whole_file(log.path, &log.bytes, &reason))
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

bool hive_image_load(const std::string &path, bool use_logs, HiveImage *image, std::string *reason,
                     bool *not_a_hive) {
    if (!read_whole_file(path, &image->bytes, reason, &image->file)) return false;
    if (image->bytes.size() < 4 || memcmp(image->bytes.data(), "regf", 4) != 0) {
        *reason = "not a hive file (it does not begin with \"regf\")";
        if (not_a_hive) *not_a_hive = true;
        return false;
    }
    image->dirty = primary_is_dirty(image->bytes);
    image->sequence_numbers_differ = image->bytes.size() >= 12 && le32(image->bytes, 4) != le32(image->bytes, 8);
    std::vector<HiveLog> logs;
    std::string skipped;
    if (image->dirty && use_logs) logs = read_logs(path, &skipped);
    if (!hive_recover(&image->bytes, logs, use_logs, &image->recovery, reason)) return false;
    // Without a log to look at, the reason is only what kept the logs from being read, if anything.
    if (logs.empty() && image->recovery.state == HIVE_RECOVERY_NO_LOGS) image->recovery.stop_reason = skipped;
    return true;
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

std::string hive_file_change(const std::string &path, const HiveFileIdentity &read) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return errno == ENOENT ? std::string("it no longer exists")
                               : std::string("it can no longer be looked at: ") + strerror(errno);
    }
    if (info.st_dev != read.device || info.st_ino != read.inode) return "another file now has its name";
    if (info.st_size != read.size) {
        return "it is now " + std::to_string(static_cast<long long>(info.st_size)) + " bytes long, not " +
               std::to_string(static_cast<long long>(read.size));
    }
    HiveFileIdentity now;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const bool looked = fd >= 0 && hive_file_identity(fd, &now);
    const int error = errno;
    if (fd >= 0) close(fd);
    if (!looked) return std::string("it can no longer be read: ") + strerror(error);
    if (now.modified.tv_sec != read.modified.tv_sec || now.modified.tv_nsec != read.modified.tv_nsec ||
        now.sequence[0] != read.sequence[0] || now.sequence[1] != read.sequence[1])
        return "it was written again";
    return std::string();
}

hive_h *hive_image_open(const std::string &bytes, int flags, HiveImageView *view) {
#ifdef __linux__
    const int fd = memfd_create("hivehound-hive", MFD_CLOEXEC);
    std::string name = "/proc/self/fd/" + std::to_string(fd);
#else
    std::string name = (getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    name += "/hivehound-hive-XXXXXX";
    const int fd = mkostemp(&name[0], O_CLOEXEC);
#endif
    if (fd < 0) return nullptr;
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
#ifndef __linux__
            unlink(name.c_str());
#endif
            close(fd);
            errno = error;
            return nullptr;
        }
        written += static_cast<size_t>(n);
    }
    hive_h *hive = hivex_open(name.c_str(), flags);
    int error = errno;
    if (hive && view && !bytes.empty()) {
        void *mapped = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) {
            error = errno;
            hivex_close(hive);
            hive = nullptr;
        } else {
            view->data = static_cast<const unsigned char *>(mapped);
            view->size = bytes.size();
        }
    }
#ifndef __linux__
    unlink(name.c_str());
#endif
    close(fd);  // libhivex holds its own descriptor or mapping of the copy
    errno = error;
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
