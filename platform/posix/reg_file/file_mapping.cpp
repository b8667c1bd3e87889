// The guarded file mapping of file_mapping.h. The table of guarded ranges is read by the signal handler,
// so its entries are atomics, set before a mapping is used and cleared before it is unmapped.
#include "platform/posix/reg_file/file_mapping.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace {

struct GuardedRange {
    std::atomic<uintptr_t> begin{0};
    std::atomic<uintptr_t> end{0};
    std::atomic<bool> cut_short{false};
};

GuardedRange guarded[FILE_MAPPING_GUARDED];
uintptr_t page_bytes = 4096;
struct sigaction previous_action;
std::mutex table_lock;  // for open and close; the handler only reads

void on_bus_error(int signal, siginfo_t *info, void *context) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (GuardedRange &range : guarded) {
        const uintptr_t begin = range.begin.load(), end = range.end.load();
        if (address < begin || address >= end) continue;
        const uintptr_t page = address & ~(page_bytes - 1);
        void *zeros = mmap(reinterpret_cast<void *>(page), end - page, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros != MAP_FAILED) {
            range.cut_short.store(true);
            return;  // the read is made again and finds zero bytes
        }
    }
    // Not ours: as the signal would have been handled without us.
    if (previous_action.sa_flags & SA_SIGINFO) {
        if (previous_action.sa_sigaction) {
            previous_action.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previous_action.sa_handler != SIG_DFL && previous_action.sa_handler != SIG_IGN) {
        previous_action.sa_handler(signal);
        return;
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(SIGBUS, &fallback, nullptr);  // the faulting read is made again and ends the run
}

void install_handler() {
    page_bytes = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action = {};
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_action);
}

}  // namespace

bool file_mapping_open(int fd, size_t size, FileMapping *mapping) {
    *mapping = FileMapping();
    if (size == 0) return true;
    void *bytes = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (bytes == MAP_FAILED) return false;
    mapping->bytes = static_cast<const char *>(bytes);
    mapping->size = size;
    std::lock_guard<std::mutex> hold(table_lock);
    static std::once_flag installed;
    std::call_once(installed, install_handler);
    for (int slot = 0; slot < FILE_MAPPING_GUARDED; ++slot) {
        if (guarded[slot].end.load() != 0) continue;
        guarded[slot].cut_short.store(false);
        guarded[slot].begin.store(reinterpret_cast<uintptr_t>(bytes));
        guarded[slot].end.store(reinterpret_cast<uintptr_t>(bytes) + size);
        mapping->slot = slot;
        break;
    }
    return true;
}

void file_mapping_close(FileMapping *mapping) {
    if (!mapping->bytes) return;
    if (mapping->slot >= 0) {
        std::lock_guard<std::mutex> hold(table_lock);
        guarded[mapping->slot].begin.store(0);
        guarded[mapping->slot].end.store(0);
    }
    munmap(const_cast<char *>(mapping->bytes), mapping->size);
    *mapping = FileMapping();
}

bool file_mapping_cut_short(const FileMapping &mapping) {
    return mapping.slot >= 0 && guarded[mapping.slot].cut_short.load();
}

void file_mapping_release(const char *begin, size_t size) {
    if (!begin || size == 0) return;
    const uintptr_t at = reinterpret_cast<uintptr_t>(begin), stop = at + size;
    for (const GuardedRange &range : guarded) {
        const uintptr_t mapped_begin = range.begin.load(), mapped_end = range.end.load();
        if (mapped_end == 0 || at < mapped_begin || stop > mapped_end) continue;
        const uintptr_t first = (at + page_bytes - 1) & ~(page_bytes - 1);
        // The mapping's last page goes whole with the stretch that ends the mapping.
        const uintptr_t last = stop == mapped_end ? (stop + page_bytes - 1) & ~(page_bytes - 1) : stop & ~(page_bytes - 1);
        if (first < last) madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
        return;
    }
}
