// The hive reader of hive_cells.h on images laid out cell by cell here, so that each case holds exactly the
// damage or the rare form it is about (big data segments, data in the value cell, names of both forms, nested
// subkey lists), which no hive writer at hand produces on purpose. The reader never looks at bin headers,
// so the images need none.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/hive/hive_cells.h"

namespace {

// Stored cell offsets count from this byte of the file, where the first bin begins. It also serves
// as the default for a key's absent parent and lists, because stored(BINS) is 0.
const size_t BINS = 4096;

void put16(std::string *bytes, size_t at, uint32_t value) {
    (*bytes)[at] = static_cast<char>(value & 0xFF);
    (*bytes)[at + 1] = static_cast<char>((value >> 8) & 0xFF);
}

// Low half first, so the four bytes land in little-endian order whatever the machine's own order
// is.
void put32(std::string *bytes, size_t at, uint32_t value) {
    put16(bytes, at, value & 0xFFFF);
    put16(bytes, at + 2, value >> 16);
}

// An image: a base block and then cells, appended one after the other (each 8-byte aligned).
struct Image {
    // The first cell lands at 4128, a multiple of 8. As each cell's size is rounded up to 8, every
    // later cell is aligned too.
    std::string bytes = std::string(BINS + 32, '\0');  // the base block and a bin header's room

    // Appends a used cell whose content (from the cell's offset 4) is `content`; returns its file offset.
    size_t add(const std::string &content, char padding = '\0') {
        // The 4-byte size field counts as part of the cell: "hello world" needs 4 + 11 = 15 bytes
        // and gets a cell of 16, so one padding byte follows the content.
        const size_t at = bytes.size();
        const size_t total = (4 + content.size() + 7) / 8 * 8;
        std::string cell(total, padding);
        // The minus sign marks the cell as used; a positive size would make it a free one, which
        // the reader refuses as data.
        put32(&cell, 0, static_cast<uint32_t>(-static_cast<int32_t>(total)));
        cell.replace(4, content.size(), content);
        bytes += cell;
        return at;
    }
    // The view points into `bytes` and copies nothing. An add() may move the string's storage, so
    // a view has to be taken anew after one; writing fields in place leaves it valid.
    HiveImageView view() const {
        return HiveImageView{reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()};
    }
};

// The form in which the hive itself names a cell: 4128 in the file is stored as 32. The
// subtraction needs an offset of at least BINS.
uint32_t stored(size_t file_offset) { return static_cast<uint32_t>(file_offset - BINS); }

// Content of a key cell (offsets in the cell less 4: the layout of hive_cells.h).
std::string key_content(const std::string &name, bool latin1, size_t parent = BINS, uint32_t subkeys = 0,
                        size_t subkey_list = BINS, uint32_t values = 0, size_t value_list = BINS) {
    // The content is built with room for the size field in front, so that the offsets below are
    // those within the cell; substr(4) then drops that room, since Image::add writes the size
    // itself. Whoever patches the result must subtract 4.
    std::string cell(80 + name.size(), '\0');
    cell[4] = 'n', cell[5] = 'k';
    // 0x20 says that the name is stored one byte per letter; without it the reader takes the name
    // as UTF-16LE.
    put16(&cell, 6, latin1 ? 0x20 : 0);
    // The two halves of one 64-bit time, low half first: read together they are
    // 0x01DA000001D2C3B4, which the test of key times expects.
    put32(&cell, 8, 0x01D2C3B4u), put32(&cell, 12, 0x01DA0000u);
    put32(&cell, 20, stored(parent));
    put32(&cell, 24, subkeys), put32(&cell, 32, stored(subkey_list));
    put32(&cell, 40, values), put32(&cell, 44, stored(value_list));
    // The length is in bytes, not letters, so a UTF-16LE name of two units says 4.
    put16(&cell, 76, static_cast<uint32_t>(name.size()));
    cell.replace(80, name.size(), name);
    return cell.substr(4);
}

std::string value_content(const std::string &name, bool latin1, uint32_t length, uint32_t data_offset,
                          uint32_t type = 3) {
    // Built like a key cell, with four bytes in front that substr(4) takes away: the name length
    // at 6 in the cell is at 2 in the returned content.
    std::string cell(24 + name.size(), '\0');
    cell[4] = 'v', cell[5] = 'k';
    put16(&cell, 6, static_cast<uint32_t>(name.size()));
    put32(&cell, 8, length), put32(&cell, 12, data_offset), put32(&cell, 16, type);
    put16(&cell, 20, latin1 ? 1 : 0);
    cell.replace(24, name.size(), name);
    return cell.substr(4);
}

// Builds a subkey list: two signature letters, a 16-bit count, then the entries. With `hashed` an
// entry takes 8 bytes, of which the second four stay zero, so the cases also show that the reader
// gets its keys without a right hash.
std::string offsets_content(const char *signature, const std::vector<size_t> &cells, bool hashed) {
    std::string list(signature);
    list += std::string(2, '\0');
    put16(&list, 2, static_cast<uint32_t>(cells.size()));
    for (size_t cell : cells) {
        std::string entry(hashed ? 8 : 4, '\0');
        put32(&entry, 0, stored(cell));
        list += entry;
    }
    return list;
}

// Unlike a subkey list this one has neither signature nor count; its length is known only from the
// number of values in the key cell.
std::string value_list_content(const std::vector<size_t> &cells) {
    std::string list;
    for (size_t cell : cells) {
        std::string entry(4, '\0');
        put32(&entry, 0, stored(cell));
        list += entry;
    }
    return list;
}

// The view handed back may point into the image or into `scratch`, so the bytes are copied out
// before `scratch` goes away.
std::string data_of(const Image &image, size_t value, bool *ok) {
    std::string scratch;
    std::string_view data;
    *ok = hive_cells_value_data(image.view(), value, &scratch, &data);
    return std::string(data);
}

// The data bytes that one segment holds. Its cell takes 4 + 16344 bytes rounded up to 16352, so
// even a full segment is followed by 4 bytes of padding that the reader has to leave out.
const size_t SEGMENT = 16344;

// A value of `length` bytes stored as big data in segments of SEGMENT bytes: byte i is i % 251; each segment's
// cell is padded with 'P', which must never reach the data. `segments` and `list_offset` may be damaged.
size_t big_value(Image *image, size_t length, uint32_t segments_said, bool list_outside = false) {
    std::vector<size_t> cells;
    for (size_t at = 0; at < length; at += SEGMENT) {
        std::string part;
        // 16344 % 251 is 29, so the second segment starts with byte 29 and not with 0: segments
        // that are swapped, repeated or joined at the wrong place change the data.
        for (size_t i = at; i < std::min(length, at + SEGMENT); ++i) part += static_cast<char>(i % 251);
        // A short last part is filled up to a whole segment. Of 16444 bytes the second cell holds
        // 100 of data and 16244 of 'P', so only the value's length tells the reader where to stop.
        cells.push_back(image->add(part + std::string(SEGMENT - part.size(), 'P'), 'P'));
    }
    const size_t list = image->add(value_list_content(cells));
    // The length is given because the literal holds zero bytes, at which a string made from the
    // bare pointer would end.
    std::string db("db\0\0\0\0\0\0", 8);
    // The count is written as the caller says and not taken from `cells`, which lets a case claim
    // more or fewer segments than the list names.
    put16(&db, 2, segments_said);
    put32(&db, 4, list_outside ? 0x7FFFF000u : stored(list));
    const size_t db_cell = image->add(db);
    return image->add(value_content("big", true, static_cast<uint32_t>(length), stored(db_cell), 3));
}

// The same byte rule as in big_value, so the two must be changed together.
std::string pattern(size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) out += static_cast<char>(i % 251);
    return out;
}

// Puts one value cell per case into a single image and reads them all afterwards. Cells are only
// appended, so the offsets noted while the table is built stay right.
TEST(HiveCells, ValueDataAreReadWhereTheyLieAndDamagedDataAreRefused) {
    Image image;
    const size_t one_cell = image.add("hello world");
    const size_t free_cell = image.bytes.size();
    image.add("free");
    put32(&image.bytes, free_cell, 16);  // a free cell's size is positive
    // The top bit of a value's length says that the data sit in the offset field itself:
    // 0x80000004 with 0x04030201 gives the bytes 1, 2, 3, 4, and 0x80000002 only the first two.
    // For big data the count must fit the length: 2 * SEGMENT + 1 bytes need three segments, so a
    // cell that says two is refused.
    struct Case {
        const char *what;
        size_t value;
        bool readable;
        std::string data;
    } cases[] = {
        {"four bytes in the value cell itself",
         image.add(value_content("d", true, 0x80000004u, 0x04030201u, 4)), true, "\x01\x02\x03\x04"},
        {"two bytes in the value cell itself", image.add(value_content("d", true, 0x80000002u, 0x04030201u, 4)),
         true, "\x01\x02"},
        {"more than four bytes said to be in the value cell",
         image.add(value_content("d", true, 0x80000005u, 0x04030201u, 4)), false, ""},
        {"no data, whatever the offset says", image.add(value_content("d", true, 0, 0x7FFFF000u)), true, ""},
        {"data in a cell of their own", image.add(value_content("d", true, 11, stored(one_cell))), true,
         "hello world"},
        {"data longer than their cell, which is no big data cell",
         image.add(value_content("d", true, 40, stored(one_cell))), false, ""},
        {"data in a free cell", image.add(value_content("d", true, 4, stored(free_cell))), false, ""},
        {"data outside the hive", image.add(value_content("d", true, 4, 0x7FFFF000u)), false, ""},
        {"data at an offset that is no cell's start", image.add(value_content("d", true, 4, stored(one_cell) + 2)),
         false, ""},
        {"big data in two segments, the padding of each left out", big_value(&image, SEGMENT + 100, 2), true,
         pattern(SEGMENT + 100)},
        {"big data in three whole segments", big_value(&image, 3 * SEGMENT, 3), true, pattern(3 * SEGMENT)},
        {"big data that say fewer segments than the data need", big_value(&image, 2 * SEGMENT + 1, 2), false, ""},
        {"big data that say more segments than their list holds", big_value(&image, SEGMENT + 1, 9), false, ""},
        {"big data whose segment list lies outside the hive", big_value(&image, SEGMENT + 1, 2, true), false, ""},
    };
    for (const Case &c : cases) {
        bool ok = false;
        const std::string data = data_of(image, c.value, &ok);
        EXPECT_EQ(ok, c.readable) << c.what;
        // Data are compared only for readable values; what a refused read leaves in its output is
        // not laid down here.
        if (c.readable) {
            EXPECT_EQ(data, c.data) << c.what;
        }
    }
    // One segment listed again and again for data longer than the image: refused before anything is put
    // together, whatever the list says.
    Image repeated;
    // The whole image comes to some 21 KB, while 200 listings of this one cell claim 200 * 16344 =
    // 3268800 bytes. Each entry taken alone is sound; only the total gives the damage away.
    const size_t segment = repeated.add(std::string(SEGMENT, 's'));
    const std::vector<size_t> same(200, segment);
    const size_t list = repeated.add(value_list_content(same));
    std::string db("db\0\0\0\0\0\0", 8);
    put16(&db, 2, 200);
    put32(&db, 4, stored(list));
    const size_t db_cell = repeated.add(db);
    const size_t huge = repeated.add(value_content("v", true, 200 * SEGMENT, stored(db_cell)));
    bool whole = true;
    data_of(repeated, huge, &whole);
    EXPECT_FALSE(whole) << "data longer than the image";

    // A segment cell cut shorter than its part of the data: the data cannot be read whole.
    Image cut;
    const size_t value = big_value(&cut, SEGMENT + 100, 2);
    // The first segment cell starts at 4128 and takes 16352 bytes, which puts the second at 20480.
    // This relies on big_value adding its segments before its other cells.
    const size_t last_segment = BINS + 32 + (4 + SEGMENT + 7) / 8 * 8;
    // A used cell of 16 bytes has room for 12, but this segment has to supply the last 100 bytes
    // of the value.
    put32(&cut.bytes, last_segment, static_cast<uint32_t>(-16));
    bool ok = true;
    data_of(cut, value, &ok);
    EXPECT_FALSE(ok) << "a segment whose cell is smaller than its part";
}

// Gives each stored name to a value cell and to a key cell in turn, since both readers must decode
// alike. The pair D83D DE00 becomes the four bytes F0 9F 98 80, and the Latin-1 byte E9 becomes C3
// A9.
TEST(HiveCells, NamesOfBothFormsAreServedAsUtf8AndBrokenOnesAreRefused) {
    Image image;
    struct Case {
        const char *what;
        std::string stored;
        bool latin1;
        bool readable;
        std::string name;
    } cases[] = {
        {"ASCII in the Latin-1 form", "Run", true, true, "Run"},
        {"Latin-1 letters above 0x7F", "Caf\xE9 \xFF", true, true, "Caf\xC3\xA9 \xC3\xBF"},
        {"a Latin-1 name with a zero byte stops there", std::string("ab\0cd", 5), true, true, "ab"},
        {"UTF-16LE with a pair of surrogates", std::string("A\0\x3D\xD8\x00\xDE", 6), false, true,
         "A\xF0\x9F\x98\x80"},
        {"UTF-16LE with a letter beyond Latin-1", std::string("\x16\x04", 2), false, true, "\xD0\x96"},
        {"UTF-16LE with an unpaired high surrogate at its end", std::string("A\0\x3D\xD8", 4), false, false, ""},
        {"UTF-16LE with an unpaired low surrogate", std::string("\x00\xDE" "A\0", 4), false, false, ""},
        {"the empty name of a key's default value", "", true, true, ""},
    };
    // `out` is never cleared between the reads, so a refused or empty name passes only if the
    // reader empties it itself.
    std::string out = "left over";
    for (const Case &c : cases) {
        const size_t value = image.add(value_content(c.stored, c.latin1, 0, 0));
        EXPECT_EQ(hive_cells_value_name(image.view(), value, &out), c.readable) << c.what;
        EXPECT_EQ(out, c.name) << c.what;
        const size_t key = image.add(key_content(c.stored, c.latin1));
        EXPECT_EQ(hive_cells_key_name(image.view(), key, &out), c.readable) << c.what;
        EXPECT_EQ(out, c.name) << c.what;
    }
    // A name length beyond the cell: nothing is read past it.
    std::string long_name = value_content("abc", true, 0, 0);
    // Offset 2 of the content is the name length at 6 in the cell; it now claims 4000 bytes where
    // three are stored.
    put16(&long_name, 2, 4000);
    EXPECT_FALSE(hive_cells_value_name(image.view(), image.add(long_name), &out));
    std::string long_key = key_content("abc", true);
    // The key's name length, at 76 in the cell and so at 72 in its content.
    put16(&long_key, 72, 4000);
    EXPECT_FALSE(hive_cells_key_name(image.view(), image.add(long_key), &out));
    EXPECT_EQ(out, "");
}

TEST(HiveCells, KeysGiveTheirTimeParentAndListsInStoredOrderAndDamagedListsGiveReasons) {
    Image image;
    const size_t root = image.add(key_content("ROOT", true));
    // Offset 36 of the base block is where the reader finds the root cell.
    put32(&image.bytes, 36, stored(root));
    std::vector<size_t> keys;
    for (const char *name : {"a", "b", "c", "d"}) keys.push_back(image.add(key_content(name, true, root)));
    const size_t lh = image.add(offsets_content("lh", {keys[0], keys[1]}, true));
    const size_t li = image.add(offsets_content("li", {keys[2], keys[3]}, false));
    const size_t ri = image.add(offsets_content("ri", {lh, li}, false));
    // An index may name lists but not another index: its first entry must come back as one entry
    // with a reason, and the keys of `lh` after it must still be read.
    const size_t nested = image.add(offsets_content("ri", {ri, lh}, false));
    std::string short_list = offsets_content("lf", {keys[0]}, true);
    // One entry of 8 bytes fills the cell, while the count asks for three.
    put16(&short_list, 2, 3);
    const size_t too_short = image.add(short_list);
    const size_t v1 = image.add(value_content("one", true, 0, 0));
    // One good value, one key cell and one offset far past the end: each entry is judged alone, so
    // the bad ones must not cost the good one.
    const size_t values = image.add(value_list_content({v1, keys[0], BINS + 0x7FFFF000u}));

    const HiveImageView view = image.view();
    EXPECT_EQ(hive_cells_root(view), root);
    EXPECT_EQ(hive_cells_key_time(view, root), 0x01DA000001D2C3B4u);
    EXPECT_EQ(hive_cells_key_parent(view, keys[2]), root);
    EXPECT_EQ(hive_cells_key_parent(view, root), 0u) << "the root names no key cell as its parent";
    EXPECT_EQ(hive_cells_key_time(view, v1), 0u) << "a value cell is no key";
    // The base block now names a value cell as the root; the reader checks what it finds there and
    // gives 0.
    put32(&image.bytes, 36, stored(v1));
    EXPECT_EQ(hive_cells_root(image.view()), 0u);

    struct Case {
        const char *what;
        size_t list;
        std::vector<size_t> cells;  // 0: an entry with a reason
        std::string problem;
    } cases[] = {
        {"an index of two lists, in order", ri, {keys[0], keys[1], keys[2], keys[3]}, ""},
        {"an index that names an index", nested, {0, keys[0], keys[1]}, ""},
        {"a list that says more entries than its cell holds", too_short, {},
         "its subkey list cannot be read: it holds fewer entries than it says"},
        {"a value cell where a list should be", v1, {}, "its subkey list cannot be read: it is not a list cell"},
    };
    for (const Case &c : cases) {
        // The key says four subkeys in every case, although the nested index yields three entries:
        // the list cell decides what comes back, and the difference is not reported as a problem.
        const size_t key = image.add(key_content("k", true, root, 4, c.list, 3, values));
        const HiveCellList list = hive_cells_subkeys(image.view(), key);
        EXPECT_EQ(list.problem, c.problem) << c.what;
        std::vector<size_t> cells;
        for (const HiveCellEntry &entry : list.entries) {
            cells.push_back(entry.cell);
            // An entry has either a cell or a reason, never both and never neither.
            EXPECT_EQ(entry.cell == 0, *entry.problem != '\0') << c.what;
        }
        EXPECT_EQ(cells, c.cells) << c.what;
        const HiveCellList value_list = hive_cells_values(image.view(), key);
        // Damaged entries keep their places in the list; the indices below depend on all three
        // being there.
        ASSERT_EQ(value_list.entries.size(), 3u);
        EXPECT_EQ(value_list.entries[0].cell, v1);
        EXPECT_STREQ(value_list.entries[1].problem, "it does not point to a value cell");
        EXPECT_STREQ(value_list.entries[2].problem, "it points outside the hive");
    }
}

}  // namespace
