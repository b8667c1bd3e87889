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

// Reads the whole regular file open at `fd`. A pipe or a device is refused unread: it could block or never
// end.
bool read_whole_descriptor(int fd, std::string *bytes, std::string *reason) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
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
            const ssize_t n = pread(fd, &(*bytes)[got], bytes->size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *reason = strerror(errno);
                break;
            }
            if (n == 0) break;  // cut short while it was read: what is there is the file
            got += static_cast<size_t>(n);
        }
        bytes->resize(got);
        return reason->empty();
    }
    return false;
}

// Reads the whole regular file `name` of the open folder `folder`.
bool read_whole_file_at(int folder, const std::string &name, std::string *bytes, std::string *reason) {
    const int fd = openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *reason = strerror(errno);
        return false;
    }
    const bool ok = read_whole_descriptor(fd, bytes, reason);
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

bool hive_image_load(int fd, int folder, const std::string &path, bool use_logs, HiveImage *image,
                     std::string *reason) {
    if (!read_whole_descriptor(fd, &image->bytes, reason)) return false;
    if (image->bytes.size() < 4 || memcmp(image->bytes.data(), "regf", 4) != 0) {
        *reason = "not a hive file (it does not begin with \"regf\")";
        return false;
    }
    image->dirty = primary_is_dirty(image->bytes);
    image->sequence_numbers_differ = image->bytes.size() >= 12 && le32(image->bytes, 4) != le32(image->bytes, 8);
    std::vector<HiveLog> logs;
    std::string skipped;
    if (image->dirty && use_logs) logs = read_logs(folder, path, &skipped);
    if (!hive_recover(&image->bytes, logs, use_logs, &image->recovery, reason)) return false;
    // Without a log to look at, the reason is only what kept the logs from being read, if anything.
    if (logs.empty() && image->recovery.state == HIVE_RECOVERY_NO_LOGS) image->recovery.stop_reason = skipped;
    return true;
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

std::vector<std::string> hive_image_notes(const HiveImage &image) {
    const HiveRecovery &recovery = image.recovery;
    std::vector<std::string> notes;
    for (const std::string &warning : recovery.warnings)
        notes.push_back(warning + (recovery.mended ? "; it is never written" : ""));
    // A base block taken from a log has its warning above, which names the log.
    const std::string never_written = recovery.base_block_from_log ? "; it is never written" : "";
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
                        "; it is searched as far as it was recovered, and never written");
        break;
    case HIVE_RECOVERY_NO_LOGS:
        // A base block that is only damaged has its warning above; this is for a write that had not ended.
        if (!image.sequence_numbers_differ) break;
        notes.push_back("the hive's transaction logs hold changes not yet in the file (its sequence numbers differ); "
                        "it is searched as it is, and never written" +
                        (recovery.stop_reason.empty() ? std::string() : " (" + recovery.stop_reason + ")"));
        break;
    case HIVE_RECOVERY_LOGS_UNUSED:
        notes.push_back("dirty hive: its transaction logs hold changes not yet in the file, which --no-logs leaves "
                        "out; it is searched as it is, and never written");
        break;
    }
    return notes;
}
