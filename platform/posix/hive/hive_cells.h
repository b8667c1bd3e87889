// The cells of a hive as the walk reads them, straight from the private copy (hive_image.h): keys, their
// subkey and value lists entry by entry (so that a damaged entry costs that entry alone), names, times,
// parents, and values with their data. Nothing here allocates but the lists it returns and the strings it
// is handed, and nothing writes: the copy is never changed while it is served, so any number of threads may
// read it at once.
//
// Cells (offsets from the cell's start, which is where its 32-bit size lies; a used cell's size is negative):
//   key cell "nk"    +6 flags (0x20: the name is Latin-1, else UTF-16LE), +8 last-write time (FILETIME), +20
//                    parent, +24 number of subkeys, +32 offset of the subkey list, +40 number of values, +44
//                    offset of the value list, +76 name length in bytes, +80 the name
//   subkey lists     "lf", "lh" (8-byte entries: cell offset, hash), "li" (4-byte offsets), "ri" (4-byte
//                    offsets of further lists); the number of entries at +6, the entries from +8
//   value list       the values' cell offsets, 4 bytes each, from +4
//   value cell "vk"  +6 name length in bytes, +8 data length (top bit: the data, at most 4 bytes, stand in the
//                    offset field itself), +12 offset of the data cell, +16 type, +20 flags (1: the name is
//                    Latin-1, else UTF-16LE), +24 the name
//   big data "db"    +6 number of segments, +8 offset of the segment list (4-byte cell offsets from +4); each
//                    segment holds up to 16344 bytes of the data, the last one the rest
//
// Every offset and size read from a cell is checked against the copy's size and against the cell it lies in,
// so any bytes at all give values or reasons, never a read outside the copy; no list is followed into a
// list of its own kind more than once deep, so no read goes round.
// Offsets stored in cells count from the start of the bins; the offsets here are from the start of the file
// (4096 more), as libhivex's node and value handles are.
#ifndef HIVEHOUND_PLATFORM_POSIX_HIVE_CELLS_H
#define HIVEHOUND_PLATFORM_POSIX_HIVE_CELLS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/hive/hive_image.h"

// One entry of a list: the cell it names, or 0 with the reason it cannot be used.
struct HiveCellEntry {
    size_t cell = 0;
    const char *problem = "";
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

// The cell offset of the root key that the base block names, or 0 when it names no key cell.
size_t hive_cells_root(const HiveImageView &image);

// True when `key` is a used key cell large enough for its fixed fields.
bool hive_cells_is_key(const HiveImageView &image, size_t key);
// The key cell's last-write time as stored (a FILETIME), or 0 for a time before 1601 or a cell that is not a
// key cell.
uint64_t hive_cells_key_time(const HiveImageView &image, size_t key);
// The key cell that `key` names as its parent, or 0 when that is no key cell.
size_t hive_cells_key_parent(const HiveImageView &image, size_t key);

// The stored name of a key or a value as UTF-8 into *out (its old contents replaced, its memory reused):
// Latin-1 names byte by byte, UTF-16LE names through format/text_encoding.h. A name stops at its first zero
// character. False, with *out empty, when the name does not lie inside its cell, or a UTF-16 name holds an
// unpaired surrogate (which has no UTF-8 form).
bool hive_cells_key_name(const HiveImageView &image, size_t key, std::string *out);
bool hive_cells_value_name(const HiveImageView &image, size_t value, std::string *out);

// The value cell's type number and data length as stored (without the flag of data in the cell itself).
// `value` must be a cell that a value list named (hive_cells_values checked it).
void hive_cells_value_type(const HiveImageView &image, size_t value, uint32_t *type, size_t *length);
// The value's stored bytes: a view into the copy when they lie in one cell (or in the value cell itself),
// else assembled from the segments of a big data cell into *scratch, which the view then shows. False when
// the data cannot be read whole: a data cell that is missing, free, too small, or a damaged segment list
// (also one that would make data longer than the image, from segments listed again and again).
bool hive_cells_value_data(const HiveImageView &image, size_t value, std::string *scratch, std::string_view *data);

#endif
