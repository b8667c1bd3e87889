// Fuzz harness of the hive loading path: an input is the bytes of a hive file, mounted at HKLM\SOFTWARE
// (through the same naming, base-block checks and libhivex opening as a run) and then walked whole through
// the Reg* calls, every name and value read as the search reads them, and every key's counts and time. A
// file that is not a sound hive must be refused with a message on standard error (the layer's messages are
// left there, where the sanitizers' reports go too).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/posix/registry_seam.h"
#include "platform/registry.h"

namespace {

// As the walk does: subkeys depth first, then values with the walk's capacities.
void walk(HKEY key, int depth) {
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD name_size = sizeof name - 1;
        char class_name[256];
        DWORD class_size = sizeof class_name - 1;
        FILETIME time;
        if (RegEnumKeyExA(key, index, name, &name_size, nullptr, class_name, &class_size, &time) != ERROR_SUCCESS)
            break;
        HKEY child;
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
        walk(child, depth + 1);
        RegCloseKey(child);
    }
    for (DWORD index = 0;; ++index) {
        char name[256];
        BYTE data[4100];
        DWORD name_size = 255, data_size = 4096, type = 0;
        if (RegEnumValueA(key, index, name, &name_size, nullptr, &type, data, &data_size) != ERROR_SUCCESS) break;
    }
    // And what --json and --since ask of a key, with every count besides.
    DWORD counts[7];
    FILETIME time;
    RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &counts[0], &counts[1], &counts[2], &counts[3], &counts[4],
                     &counts[5], &counts[6], &time);
}

std::string &hive_path() {
    static std::string path;
    if (path.empty()) {
        char pattern[] = "/tmp/hive-fuzz-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) abort();
        close(fd);
        path = pattern;
        setenv("HIVEHOUND_REGISTRY", ("HKLM\\SOFTWARE=" + path).c_str(), 1);
    }
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    const std::string &path = hive_path();
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) abort();
    fwrite(data, 1, size, file);
    fclose(file);
    registry_seam_load_environment();
    walk(HKEY_LOCAL_MACHINE, 0);
    walk(HKEY_CLASSES_ROOT, 0);
    return 0;
}
