// Reading a hive and its logs into a private copy, judging it, and opening libhivex on it (see hive_image.h).
//
// The copy is anonymous memory of this process, asked for in huge pages where the system gives them (the
// kernel then clears and maps 2 MiB at a time, not 4 KiB), and filled by several threads, each reading its
// own stretch of the file with pread. Nothing is mapped from the file itself, so another program that
// rewrites or truncates the hive meanwhile changes nothing that is being read, and faults nothing; a read
// that comes back short (the file was cut while it was read) sends the load down the slow path, which reads
// what is there. Once filled, the copy is made read-only.
//
// libhivex opens hives by path only. Where it is needed (an image that hive_bins.h cannot call sound, and
// the commit, which has libhivex read the hive into a copy of its own), the copy is written into an
// anonymous memory file (memfd) on Linux, which libhivex opens through /proc/self/fd; elsewhere into a
// temporary file unlinked at once, opened through /dev/fd. That file is closed again once libhivex has it.
//
// Cost: a clean hive is read once, by several threads, straight into the copy. A dirty or damaged one is
// read into a buffer, recovered there, and copied into the copy: for a moment the hive is in memory twice,
// and three times while libhivex judges a copy that hive_bins.h does not call sound.
#include "platform/posix/hive/hive_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/posix/commit/file_commit.h"
#include "platform/posix/hive/hive_bins.h"
#include "platform/posix/tree/registry_tree.h"

namespace {

// A hive's bins size is a 32-bit number, so no hive is larger than this.
const uint64_t LARGEST_HIVE_FILE_BYTES = HIVE_BASE_BLOCK_BYTES + 0xFFFFFFFFull;
const size_t BINS_SIZE_OFFSET = 40;
const size_t ROOT_OFFSET_FIELD = 36;
const size_t HUGE_PAGE_BYTES = 2 << 20;
const size_t PAGE_BYTES = 4096;
// The kernel's clearing of new pages for the copy is bound by the memory's speed: beyond a few threads
// it is no faster.
const unsigned MOST_COPY_THREADS = 4;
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

size_t round_up(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

// Memory of this process for a copy of `size` bytes, aligned to a huge page so that every 2 MiB of it may
// be one; null when there is none. *mapped is what copy_release frees.
unsigned char *copy_allocate(size_t size, size_t *mapped) {
    const size_t length = round_up(std::max<size_t>(size, 1), HUGE_PAGE_BYTES);
    void *raw = mmap(nullptr, length + HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t at = reinterpret_cast<uintptr_t>(raw);
    const size_t head = round_up(at, HUGE_PAGE_BYTES) - at;
    auto *start = static_cast<unsigned char *>(raw) + head;
    if (head > 0) munmap(raw, head);
    if (head < HUGE_PAGE_BYTES) munmap(start + length, HUGE_PAGE_BYTES - head);
#ifdef MADV_HUGEPAGE
    madvise(start, length, MADV_HUGEPAGE);  // a hint: without huge pages the copy is only slower
#endif
    *mapped = length;
    return start;
}

// Asks that the whole huge pages of the untouched memory at `start` be made huge when first written, as
// the copy's are: the buffer a hive is recovered in is as large as the hive.
void ask_for_huge_pages(char *start, size_t size) {
#ifdef MADV_HUGEPAGE
    const uintptr_t at = reinterpret_cast<uintptr_t>(start);
    const uintptr_t first = round_up(at, HUGE_PAGE_BYTES), end = (at + size) / HUGE_PAGE_BYTES * HUGE_PAGE_BYTES;
    if (first < end) madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#else
    (void)start, (void)size;
#endif
}

void copy_release(const unsigned char *data, size_t mapped) {
    if (data) munmap(const_cast<unsigned char *>(data), mapped);
}

// Fills `into` with the first `size` bytes of `file`, a stretch per thread; false when any read fails or
// comes back short.
bool copy_in_threads(int file, unsigned char *into, size_t size) {
    const size_t parts = std::max<size_t>(
        1, std::min<size_t>({usable_processors(), MOST_COPY_THREADS, size / std::max<size_t>(1, hive_load_bytes_per_thread)}));
    // Stretches that begin on a huge page, so that no two threads wait on the clearing of one page; small
    // ones (of a test) on a page.
    const size_t unit = size / parts >= 8 * HUGE_PAGE_BYTES ? HUGE_PAGE_BYTES : PAGE_BYTES;
    const size_t stretch = round_up(size / parts + 1, unit);
    std::atomic<bool> whole{true};
    hive_run_parts(parts, [&](size_t part) {
        const size_t begin = std::min(size, part * stretch), end = std::min(size, begin + stretch);
        const ssize_t got = read_at(file, reinterpret_cast<char *>(into + begin), end - begin, static_cast<off_t>(begin));
        if (got != static_cast<ssize_t>(end - begin)) whole = false;
    });
    return whole;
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

// The fast path: the file read in threads straight into the copy. False (nothing kept) when it changed
// under the copy, in its size or in its base block; the caller then reads it the slow way.
bool copy_clean_primary(int file, size_t size, HiveImage *image) {
    size_t mapped = 0;
    unsigned char *copy = copy_allocate(size, &mapped);
    if (!copy) return false;
    if (!copy_in_threads(file, copy, size) || memcmp(copy, image->base_block.data(), HIVE_BASE_BLOCK_BYTES) != 0) {
        copy_release(copy, mapped);
        return false;
    }
    mprotect(copy, mapped, PROT_READ);
    image->data = copy;
    image->mapped = mapped;
    image->size = size;
    return true;
}

// Memory for a copy that frees itself unless it is kept.
struct CopyMemory {
    unsigned char *data = nullptr;
    size_t mapped = 0;
    CopyMemory() = default;
    CopyMemory(const CopyMemory &) = delete;
    CopyMemory &operator=(const CopyMemory &) = delete;
    ~CopyMemory() { copy_release(data, mapped); }
    bool allocate(size_t size) {
        copy_release(data, mapped);
        data = copy_allocate(size, &mapped);
        return data != nullptr;
    }
};

// The slow path: the file into a buffer, the buffer recovered, the result into the copy. The file is read
// in threads into the copy's memory first and taken from there into the buffer, so that the copy's pages
// are made once, by several threads, and the result only overwrites them; a file cut short meanwhile is
// read by one thread for what is there. The buffer has room for what the logs could add, so that the
// replay's growth of the hive does not move it.
bool recover_primary(int folder, const std::string &path, int file, size_t size, bool use_logs, HiveImage *image,
                     std::string *reason) {
    CopyMemory copy;
    std::string bytes;
    const bool in_threads = copy.allocate(size) && copy_in_threads(file, copy.data, size);
    if (!in_threads && !read_whole_file(file, size, &bytes, reason)) return false;
    const char *read = in_threads ? reinterpret_cast<const char *>(copy.data) : bytes.data();
    const size_t got = in_threads ? size : bytes.size();
    if (got < 4 || memcmp(read, "regf", 4) != 0) {
        *reason = "not a hive file (it does not begin with \"regf\")";
        image->not_a_hive = true;
        return false;
    }
    const std::string head(read, std::min(got, HIVE_BASE_BLOCK_BYTES));
    image->dirty = primary_is_dirty(head);
    image->sequence_numbers_differ = head.size() >= 12 && le32(head, 4) != le32(head, 8);
    std::vector<HiveLog> logs;
    std::string skipped;
    if (image->dirty && use_logs) logs = read_logs(folder, path, &skipped);
    if (in_threads) {
        size_t room = size;
        for (const HiveLog &log : logs) room += log.bytes.size();
        bytes.reserve(room);
        ask_for_huge_pages(bytes.data(), room);
        bytes.assign(read, size);
    }
    if (!hive_recover(&bytes, logs, use_logs, &image->recovery, reason)) return false;
    // Without a log to look at, the reason is only what kept the logs from being read, if anything.
    if (logs.empty() && image->recovery.state == HIVE_RECOVERY_NO_LOGS) image->recovery.stop_reason = skipped;
    if ((!copy.data || bytes.size() > copy.mapped) && !copy.allocate(bytes.size())) {
        *reason = std::string("cannot make its copy in memory: ") + strerror(errno);
        return false;
    }
    memcpy(copy.data, bytes.data(), bytes.size());
    mprotect(copy.data, copy.mapped, PROT_READ);
    image->data = copy.data;
    image->mapped = copy.mapped;
    copy.data = nullptr;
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
    copy_release(image->data, image->mapped);
    image->data = nullptr;
    image->mapped = 0;
}

bool hive_image_sound(const HiveImage &image) {
    return image.data && hive_bins_sound(image.data, image.size, usable_processors());
}

size_t hive_image_root(const HiveImage &image) {
    if (image.base_block.size() < ROOT_OFFSET_FIELD + 4) return 0;
    return HIVE_BASE_BLOCK_BYTES + le32(image.base_block, ROOT_OFFSET_FIELD);
}

hive_h *hive_image_open(HiveImage *image, int flags) {
    const int memory = make_memory_file();
    if (memory < 0) return nullptr;
    hive_h *hive = nullptr;
    const bool written =
        commit_write_all(memory, std::string_view(reinterpret_cast<const char *>(image->data), image->size));
    // libhivex reads the file into a copy of its own: without ours, the hive is in memory twice at most.
    if (written && (flags & HIVEX_OPEN_WRITE)) hive_image_close(image);
    if (written) hive = hivex_open(hive_descriptor_path(memory).c_str(), flags);
    const int error = errno;
    close(memory);  // libhivex holds a descriptor of its own
    errno = error;
    return hive;
}

void hive_image_hand_over(HiveImage *image, HiveImageView *view) {
    hive_image_view_close(view);
    view->data = image->data;
    view->size = image->size;
    view->mapped = image->mapped;
    image->data = nullptr;
    image->mapped = 0;
}

void hive_image_view_close(HiveImageView *view) {
    if (view->mapped > 0) copy_release(view->data, view->mapped);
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
