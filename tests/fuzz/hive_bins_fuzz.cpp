// Fuzz harness of the opening check of hive_bins.h: an input is the bytes of a hive image. Whatever the
// check calls sound, libhivex must open (on the same bytes, as a file in memory), and the check must give
// the same verdict walked by one thread and in stretches of a page. The check reads the input's own
// buffer, so that a read past its end is the sanitizer's to see.
#include <hivex.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/posix/hive/hive_bins.h"

namespace {

bool libhivex_opens(const uint8_t *data, size_t size) {
    const int memory = memfd_create("bins-fuzz", MFD_CLOEXEC);
    if (memory < 0) abort();
    for (size_t written = 0; written < size;) {
        const ssize_t n = write(memory, data + written, size - written);
        if (n <= 0) abort();
        written += static_cast<size_t>(n);
    }
    hive_h *hive = hivex_open(("/proc/self/fd/" + std::to_string(memory)).c_str(), 0);
    close(memory);
    if (hive) hivex_close(hive);
    return hive != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const bool alone = hive_bins_sound(data, size, 1);
    hive_load_bytes_per_thread = 4096;
    const bool in_stretches = hive_bins_sound(data, size, 4);
    if (alone != in_stretches) {
        fprintf(stderr, "the verdict differs with the threads: %d alone, %d in stretches\n", alone, in_stretches);
        abort();
    }
    if (alone && !libhivex_opens(data, size)) {
        fprintf(stderr, "called sound, but libhivex refuses it\n");
        abort();
    }
    return 0;
}
