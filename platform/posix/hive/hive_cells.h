// The few cells of a hive that this layer reads itself, from the private copy (hive_image.h): a key's
// subkey list and value list, entry by entry, so that a damaged entry costs that entry alone. libhivex refuses
// such a list whole (or, with its heuristics for damage, leaves entries out without a word).
//
// Cells (offsets from the cell's start, which is where its 32-bit size lies; a used cell's size is negative):
//   key cell "nk"    +24 number of subkeys, +32 offset of the subkey list, +40 number of values, +44 offset of
//                    the value list
//   subkey lists     "lf", "lh" (8-byte entries: cell offset, hash), "li" (4-byte offsets), "ri" (4-byte
//                    offsets of further lists); the number of entries at +6, the entries from +8
//   value list       the values' cell offsets, 4 bytes each, from +4
//   value cell "vk"
// Offsets stored in cells count from the start of the bins; the offsets here are from the start of the file
// (4096 more), as libhivex's node and value handles are.
#ifndef HIVEHOUND_PLATFORM_POSIX_HIVE_CELLS_H
#define HIVEHOUND_PLATFORM_POSIX_HIVE_CELLS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/hive/hive_image.h"

// One entry of a list: the cell it names, or 0 with the reason it cannot be used.
struct HiveCellEntry {
    size_t cell = 0;
    std::string problem;
};

struct HiveCellList {
    uint32_t count = 0;     // as the key cell gives it
    std::string problem;    // set when the list itself cannot be read: then `entries` is empty
    std::vector<HiveCellEntry> entries;
};

// The number of subkeys or values that the key cell at `key` names; 0 for a cell that is not a key cell.
uint32_t hive_cells_subkey_count(const HiveImageView &image, size_t key);
uint32_t hive_cells_value_count(const HiveImageView &image, size_t key);

// The entries of the key's subkey list (each checked to be a key cell) and of its value list (each checked
// to be a value cell), in stored order.
HiveCellList hive_cells_subkeys(const HiveImageView &image, size_t key);
HiveCellList hive_cells_values(const HiveImageView &image, size_t key);

#endif
