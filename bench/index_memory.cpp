// What the writer's index of a .reg file costs: the time to build it (best of three) and the memory it takes
// beyond the file's bytes while it is built (the peak) and once built. Built by replace_bench.sh against a
// build's libraries; it uses only reg_file_index, so that it builds against earlier revisions too.
// Usage: index_memory FILE.reg
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/posix/reg_file/reg_file.h"

namespace {

long status_kib(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: index_memory FILE.reg\n");
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        perror(argv[1]);
        return 1;
    }
    const size_t size = static_cast<size_t>(info.st_size);
    // The file's pages resident first, so that the figures below are the index's alone.
    const char *bytes = static_cast<const char *>(mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0));
    if (bytes == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak counts from here
    const long before = status_kib("VmRSS:");
    double best = 1e9;
    long kept = 0, peak = 0;
    for (int run = 0; run < 3; ++run) {
        RegFileImage image;
        RegFileError error;
        const auto start = std::chrono::steady_clock::now();
        if (!reg_file_index(std::string_view(bytes, size), true, &image, &error)) {
            fprintf(stderr, "%s:%zu: %s\n", argv[1], error.line, error.reason.c_str());
            return 1;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (run == 0) {
            peak = status_kib("VmHWM:") - before;
            kept = status_kib("VmRSS:") - before;
        }
    }
    const double file_kib = size / 1024.0;
    printf("index: %.3f s; building peak %.0f MiB (%.2f of the file), built %.0f MiB (%.2f)\n", best, peak / 1024.0,
           peak / file_kib, kept / 1024.0, kept / file_kib);
    return 0;
}
