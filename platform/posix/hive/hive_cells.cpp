// Reading keys, lists and values from the private copy (see hive_cells.h). Every read goes through read32 or
// read16, which check it against the copy's size, after cell_problem has checked that the cell lies whole
// inside the copy; fields are then checked against the cell they lie in. Cost: one pass over a list's cells,
// one look at a value's cell and its data cell.
#include "platform/posix/hive/hive_cells.h"

#include <algorithm>
#include <cstring>

#include "format/text_encoding.h"

namespace {

const size_t BINS_START = 4096;
const size_t KEY_CELL_BYTES = 80;  // up to the name
const size_t VALUE_CELL_BYTES = 24;
const int SUBLIST_DEPTH_LIMIT = 1;  // an "ri" list holds lists, never further "ri" lists
const size_t ROOT_OFFSET_FIELD = 36;  // in the base block
const size_t KEY_FLAGS = 6, KEY_TIME = 8, KEY_PARENT = 20, KEY_NAME_LENGTH = 76;
const uint32_t KEY_NAME_LATIN1 = 0x20;
const size_t VALUE_NAME_LENGTH = 6, VALUE_DATA_LENGTH = 8, VALUE_DATA_OFFSET = 12, VALUE_TYPE = 16, VALUE_FLAGS = 20;
const uint32_t VALUE_NAME_LATIN1 = 1;
const uint32_t DATA_IN_CELL = 0x80000000u;
const size_t INLINE_DATA_LIMIT_BYTES = 4;
const size_t BIG_DATA_SEGMENT_BYTES = 16344;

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

// Latin-1 bytes up to a zero byte: a run of ASCII at once, each other byte as its two bytes of UTF-8.
void latin1_name(const unsigned char *bytes, size_t length, std::string *out) {
    size_t ascii = 0;
    for (uint64_t word; ascii + 8 <= length; ascii += 8) {  // eight bytes a step while none is 0 or above 0x7F
        memcpy(&word, bytes + ascii, sizeof word);
        const uint64_t high = 0x8080808080808080u;
        if ((word & high) != 0 || ((word - 0x0101010101010101u) & ~word & high) != 0) break;
    }
    while (ascii < length && bytes[ascii] != 0 && bytes[ascii] < 0x80) ++ascii;
    out->assign(reinterpret_cast<const char *>(bytes), ascii);
    for (size_t i = ascii; i < length && bytes[i] != 0; ++i) {
        if (bytes[i] < 0x80) {
            out->push_back(static_cast<char>(bytes[i]));
        } else {
            out->push_back(static_cast<char>(0xC0 | (bytes[i] >> 6)));
            out->push_back(static_cast<char>(0x80 | (bytes[i] & 0x3F)));
        }
    }
}

// A UTF-16LE name up to its first zero unit; false for one with an unpaired surrogate.
bool utf16_name(const unsigned char *bytes, size_t length, std::string *out) {
    size_t units = 0;
    bool expect_low = false;
    for (; units < length / 2; ++units) {
        const unsigned unit = bytes[2 * units] | static_cast<unsigned>(bytes[2 * units + 1]) << 8;
        if (unit == 0) break;
        const bool low = unit >= 0xDC00 && unit < 0xE000;
        if (low != expect_low) break;
        expect_low = unit >= 0xD800 && unit < 0xDC00;
    }
    if (expect_low || (units < length / 2 && (bytes[2 * units] | bytes[2 * units + 1]) != 0)) {
        out->clear();
        return false;
    }
    utf16le_to_utf8_into(std::string_view(reinterpret_cast<const char *>(bytes), units * 2), out);
    return true;
}

// The name of the cell at `cell` (`bytes` long), whose length field is at `length_at` and whose name starts
// at `name_at`, in the form its flags give.
bool cell_name(const HiveImageView &image, size_t cell, size_t bytes, size_t length_at, size_t name_at,
               bool latin1, std::string *out) {
    uint32_t length = 0;
    read16(image, cell + length_at, &length);
    if (length > bytes - name_at) {
        out->clear();
        return false;
    }
    const unsigned char *name = image.data + cell + name_at;
    if (latin1) {
        latin1_name(name, length, out);
        return true;
    }
    return utf16_name(name, length, out);
}

// The data of a big data cell (`bytes` long at `cell`): `length` bytes taken from its segments in order.
bool big_data(const HiveImageView &image, size_t cell, size_t bytes, size_t length, std::string *out) {
    uint32_t segments = 0, list_stored = 0;
    if (bytes < 12 || !read16(image, cell + 6, &segments) || !read32(image, cell + 8, &list_stored)) return false;
    size_t list_bytes = 0;
    const size_t list = file_offset(list_stored);
    if (cell_problem(image, list, &list_bytes) || segments > (list_bytes - 4) / 4) return false;
    // Data longer than the whole image would have to be made of segments listed more than once: only a
    // damaged list does that, and it would cost memory without bound.
    if (length > static_cast<size_t>(segments) * BIG_DATA_SEGMENT_BYTES || length > image.size) return false;
    out->clear();
    out->reserve(length);
    for (uint32_t i = 0; i < segments && out->size() < length; ++i) {
        uint32_t stored = 0;
        read32(image, list + 4 + i * 4, &stored);
        size_t segment_bytes = 0;
        const size_t segment = file_offset(stored);
        if (cell_problem(image, segment, &segment_bytes)) return false;
        const size_t take = std::min(length - out->size(), BIG_DATA_SEGMENT_BYTES);
        if (take > segment_bytes - 4) return false;
        out->append(reinterpret_cast<const char *>(image.data + segment + 4), take);
    }
    return out->size() == length;
}

}  // namespace

size_t hive_cells_root(const HiveImageView &image) {
    uint32_t stored = 0;
    if (!read32(image, ROOT_OFFSET_FIELD, &stored)) return 0;
    const size_t root = file_offset(stored);
    return hive_cells_is_key(image, root) ? root : 0;
}

bool hive_cells_is_key(const HiveImageView &image, size_t key) { return is_key_cell(image, key); }

uint64_t hive_cells_key_time(const HiveImageView &image, size_t key) {
    uint32_t low = 0, high = 0;
    if (!is_key_cell(image, key)) return 0;
    read32(image, key + KEY_TIME, &low);
    read32(image, key + KEY_TIME + 4, &high);
    return (high & 0x80000000u) ? 0 : static_cast<uint64_t>(high) << 32 | low;
}

size_t hive_cells_key_parent(const HiveImageView &image, size_t key) {
    uint32_t stored = 0;
    if (!is_key_cell(image, key) || !read32(image, key + KEY_PARENT, &stored)) return 0;
    const size_t parent = file_offset(stored);
    return is_key_cell(image, parent) ? parent : 0;
}

bool hive_cells_key_name(const HiveImageView &image, size_t key, std::string *out) {
    size_t bytes = 0;
    uint32_t flags = 0;
    if (signed_cell_problem(image, key, "nk", KEY_CELL_BYTES, &bytes)) {
        out->clear();
        return false;
    }
    read16(image, key + KEY_FLAGS, &flags);
    return cell_name(image, key, bytes, KEY_NAME_LENGTH, KEY_CELL_BYTES, (flags & KEY_NAME_LATIN1) != 0, out);
}

bool hive_cells_value_name(const HiveImageView &image, size_t value, std::string *out) {
    size_t bytes = 0;
    uint32_t flags = 0;
    if (signed_cell_problem(image, value, "vk", VALUE_CELL_BYTES, &bytes)) {
        out->clear();
        return false;
    }
    read16(image, value + VALUE_FLAGS, &flags);
    return cell_name(image, value, bytes, VALUE_NAME_LENGTH, VALUE_CELL_BYTES, (flags & VALUE_NAME_LATIN1) != 0, out);
}

void hive_cells_value_type(const HiveImageView &image, size_t value, uint32_t *type, size_t *length) {
    uint32_t stored_length = 0;
    *type = 0;
    read32(image, value + VALUE_TYPE, type);
    read32(image, value + VALUE_DATA_LENGTH, &stored_length);
    *length = stored_length & ~DATA_IN_CELL;
}

bool hive_cells_value_data(const HiveImageView &image, size_t value, std::string *scratch, std::string_view *data) {
    uint32_t stored_length = 0, stored_offset = 0;
    if (!read32(image, value + VALUE_DATA_LENGTH, &stored_length) || !read32(image, value + VALUE_DATA_OFFSET, &stored_offset))
        return false;
    const size_t length = stored_length & ~DATA_IN_CELL;
    const char *cells = reinterpret_cast<const char *>(image.data);
    if (length == 0) {
        *data = std::string_view();
        return true;
    }
    if (stored_length & DATA_IN_CELL) {
        if (length > INLINE_DATA_LIMIT_BYTES) return false;
        *data = std::string_view(cells + value + VALUE_DATA_OFFSET, length);
        return true;
    }
    size_t bytes = 0;
    const size_t cell = file_offset(stored_offset);
    if (cell_problem(image, cell, &bytes)) return false;
    if (length <= bytes - 4) {
        *data = std::string_view(cells + cell + 4, length);
        return true;
    }
    if (image.data[cell + 4] != 'd' || image.data[cell + 5] != 'b' || !big_data(image, cell, bytes, length, scratch))
        return false;
    *data = *scratch;
    return true;
}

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
