// Reading a key's subkey and value lists entry by entry (see hive_cells.h). Every read is checked against the
// copy's size and against the cell it lies in, so any bytes at all give entries or reasons, never a read
// outside the copy. Cost: one pass over the list's cells.
#include "platform/posix/hive/hive_cells.h"

namespace {

const size_t BINS_START = 4096;
const size_t KEY_CELL_BYTES = 80;  // up to the name
const size_t VALUE_CELL_BYTES = 24;
const int SUBLIST_DEPTH_LIMIT = 1;  // an "ri" list holds lists, never further "ri" lists

bool read32(const HiveImageView &image, size_t at, uint32_t *value) {
    if (at > image.size || image.size - at < 4) return false;
    const unsigned char *p = image.data + at;
    *value = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
             static_cast<uint32_t>(p[3]) << 24;
    return true;
}

bool read16(const HiveImageView &image, size_t at, uint32_t *value) {
    if (at > image.size || image.size - at < 2) return false;
    *value = static_cast<uint32_t>(image.data[at]) | static_cast<uint32_t>(image.data[at + 1]) << 8;
    return true;
}

// The used cell at file offset `cell`, its size in *bytes (size field included); a reason when there is none.
const char *cell_problem(const HiveImageView &image, size_t cell, size_t *bytes) {
    uint32_t size_field = 0;
    if (cell < BINS_START || cell % 8 != 0 || !read32(image, cell, &size_field)) return "it points outside the hive";
    const int32_t size = static_cast<int32_t>(size_field);
    if (size >= 0) return "it points to a free cell";
    *bytes = static_cast<size_t>(-static_cast<int64_t>(size));
    if (*bytes < 8 || *bytes > image.size - cell) return "it points to a cell whose size is damaged";
    return nullptr;
}

// The cell at `cell` when it is a used cell of at least `least` bytes with `signature`; else a reason.
const char *signed_cell_problem(const HiveImageView &image, size_t cell, const char *signature, size_t least,
                                size_t *bytes) {
    if (const char *problem = cell_problem(image, cell, bytes)) return problem;
    if (image.data[cell + 4] != signature[0] || image.data[cell + 5] != signature[1])
        return signature[0] == 'n' ? "it does not point to a key cell" : "it does not point to a value cell";
    if (*bytes < least) return "its cell is too small";
    return nullptr;
}

size_t file_offset(uint32_t stored) { return BINS_START + static_cast<size_t>(stored); }

bool is_key_cell(const HiveImageView &image, size_t key) {
    size_t bytes = 0;
    return signed_cell_problem(image, key, "nk", KEY_CELL_BYTES, &bytes) == nullptr;
}

HiveCellEntry checked_entry(const HiveImageView &image, uint32_t stored, const char *signature, size_t least) {
    HiveCellEntry entry;
    size_t bytes = 0;
    const size_t cell = file_offset(stored);
    if (const char *problem = signed_cell_problem(image, cell, signature, least, &bytes))
        entry.problem = problem;
    else
        entry.cell = cell;
    return entry;
}

// Appends the entries of the subkey list at `list`; false with *problem when the list cell is unusable.
bool append_subkey_list(const HiveImageView &image, size_t list, int depth, std::vector<HiveCellEntry> *entries,
                        std::string *problem) {
    size_t bytes = 0;
    if (const char *bad = cell_problem(image, list, &bytes)) {
        *problem = std::string("its subkey list cannot be read: ") + bad;
        return false;
    }
    uint32_t count = 0;
    if (bytes < 8 || !read16(image, list + 6, &count)) {
        *problem = "its subkey list cannot be read: its cell is too small";
        return false;
    }
    const char a = static_cast<char>(image.data[list + 4]), b = static_cast<char>(image.data[list + 5]);
    const bool hashed = (a == 'l' && (b == 'f' || b == 'h'));
    const bool plain = a == 'l' && b == 'i';
    const bool index = a == 'r' && b == 'i';
    if (!hashed && !plain && !(index && depth < SUBLIST_DEPTH_LIMIT)) {
        *problem = "its subkey list cannot be read: it is not a list cell";
        return false;
    }
    const size_t step = hashed ? 8 : 4;
    if (count > (bytes - 8) / step) {
        *problem = "its subkey list cannot be read: it holds fewer entries than it says";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t stored = 0;
        read32(image, list + 8 + i * step, &stored);
        if (!index) {
            entries->push_back(checked_entry(image, stored, "nk", KEY_CELL_BYTES));
            continue;
        }
        std::string sublist_problem;
        if (!append_subkey_list(image, file_offset(stored), depth + 1, entries, &sublist_problem))
            entries->push_back(HiveCellEntry{0, "it names a list that cannot be read"});
    }
    return true;
}

}  // namespace

uint32_t hive_cells_subkey_count(const HiveImageView &image, size_t key) {
    uint32_t count = 0;
    return is_key_cell(image, key) && read32(image, key + 24, &count) ? count : 0;
}

uint32_t hive_cells_value_count(const HiveImageView &image, size_t key) {
    uint32_t count = 0;
    return is_key_cell(image, key) && read32(image, key + 40, &count) ? count : 0;
}

HiveCellList hive_cells_subkeys(const HiveImageView &image, size_t key) {
    HiveCellList list;
    list.count = hive_cells_subkey_count(image, key);
    uint32_t stored = 0;
    if (list.count == 0 || !read32(image, key + 32, &stored)) return list;
    if (!append_subkey_list(image, file_offset(stored), 0, &list.entries, &list.problem)) list.entries.clear();
    return list;
}

HiveCellList hive_cells_values(const HiveImageView &image, size_t key) {
    HiveCellList list;
    list.count = hive_cells_value_count(image, key);
    uint32_t stored = 0;
    if (list.count == 0 || !read32(image, key + 44, &stored)) return list;
    size_t bytes = 0;
    const size_t cell = file_offset(stored);
    if (const char *bad = cell_problem(image, cell, &bytes)) {
        list.problem = std::string("its value list cannot be read: ") + bad;
        return list;
    }
    if (list.count > (bytes - 4) / 4) {
        list.problem = "its value list cannot be read: it holds fewer entries than the key says";
        return list;
    }
    for (uint32_t i = 0; i < list.count; ++i) {
        read32(image, cell + 4 + i * 4, &stored);
        list.entries.push_back(checked_entry(image, stored, "vk", VALUE_CELL_BYTES));
    }
    return list;
}
