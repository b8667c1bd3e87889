// Fuzz harness of the cell reader (platform/posix/hive/hive_cells.h) alone: an input is the bytes of a hive
// image, read in place from the root that its base block names, every key's name, time and lists and every
// value's name, type and data, as the store reads them. No check of libhivex stands in front, so the reader
// meets any bytes at all, also those that a mount would refuse; and it reads the input's own buffer, so
// that a read one byte past the end is the sanitizer's to see. (hive_fuzz mounts the same kind of input and
// walks it through the Reg* calls.) A data length that differs from the length read is a fault.
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/posix/hive/hive_cells.h"

namespace {

// Keys are taken as the store takes them: below the key that they name as their parent, each once.
const size_t CELL_WALK_KEY_LIMIT = 20000;
const int CELL_WALK_DEPTH_LIMIT = 512;

void read_cells(const HiveImageView &image, size_t key, int depth, std::set<size_t> *seen) {
    std::string name, scratch;
    hive_cells_key_name(image, key, &name);
    hive_cells_key_time(image, key);
    for (const HiveCellEntry &entry : hive_cells_values(image, key).entries) {
        if (!entry.cell) continue;
        uint32_t type = 0;
        size_t length = 0;
        std::string_view data;
        hive_cells_value_name(image, entry.cell, &name);
        hive_cells_value_type(image, entry.cell, &type, &length);
        if (hive_cells_value_data(image, entry.cell, &scratch, &data) && data.size() != length) abort();
    }
    for (const HiveCellEntry &entry : hive_cells_subkeys(image, key).entries) {
        if (!entry.cell || hive_cells_key_parent(image, entry.cell) != key) continue;
        if (depth >= CELL_WALK_DEPTH_LIMIT || seen->size() >= CELL_WALK_KEY_LIMIT || !seen->insert(entry.cell).second)
            continue;
        read_cells(image, entry.cell, depth + 1, seen);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    const HiveImageView image{data, size};
    if (const size_t root = hive_cells_root(image)) {
        std::set<size_t> seen{root};
        read_cells(image, root, 0, &seen);
    }
    return 0;
}
