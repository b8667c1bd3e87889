// Where each value of a .reg file stands: the index of byte ranges that the writer splices changes into.
//
// The index is the merge that the loader makes, of places instead of data: a key's entry comes with its
// first live section, a later "name"= line of a name moves it, a "name"=- line marks it gone, and a [-key]
// line drops the key and its subtree. Two ways to build it:
//  - from the event parser (reg_file_read.cpp), which checks the whole grammar: for a file that someone
//    else may have changed, and that must be refused when it is broken;
//  - by a scan of the lines that reads only what the index needs (section lines, and a value line's name,
//    its "=-" and its continuation backslash), for a file that the loader has just checked: identical
//    results for every file that parses, at a fraction of the cost (no data are decoded, and a UTF-16 file
//    is read in its own code units). The fuzz harness and the writer's tests compare the two.
// Both are one pass, O(file size). The index holds about 80 bytes per value (a slot of its open-addressing
// table, at most half full) and, per key, about 70 bytes and its path; no data and no names (see
// RegFileValueId).
#include <algorithm>
#include <cstring>
#include <functional>

#include "platform/posix/reg_file/reg_file.h"
#include "platform/posix/text_encoding.h"
#include "platform/posix/tree/registry_tree.h"

namespace {

const char HEADER_VERSION_5[] = "Windows Registry Editor Version 5.00";

char upper_byte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// FNV-1a over the upper-cased bytes, then a final mix: reg_file_name_hash, fed byte by byte.
struct NameHasher {
    uint64_t hash = 0xCBF29CE484222325ull;
    void add(char c) { hash = (hash ^ static_cast<unsigned char>(upper_byte(c))) * 0x100000001B3ull; }
    uint64_t finish() const {
        const uint64_t mixed = hash ^ (hash >> 31);
        return mixed * 0x7FB5D329728EA185ull;
    }
};

size_t first_slot(uint64_t hash, size_t slots) { return static_cast<size_t>(hash ^ (hash >> 29)) & (slots - 1); }

uint64_t path_hash(std::string_view path) { return std::hash<std::string_view>()(path) * 0x9E3779B97F4A7C15ull; }

uint64_t value_hash(RegFileValueId id) { return id.name_hash ^ (static_cast<uint64_t>(id.key) * 0xC2B2AE3D27D4EB4Full); }

// The key at `path`, live or not, or REG_FILE_NO_KEY.
uint32_t find_any_key(const RegFileIndex &index, std::string_view path, uint64_t hash) {
    if (index.key_slots.empty()) return REG_FILE_NO_KEY;
    for (size_t at = first_slot(hash, index.key_slots.size());; at = (at + 1) & (index.key_slots.size() - 1)) {
        const uint32_t entry = index.key_slots[at];
        if (entry == 0) return REG_FILE_NO_KEY;
        if (index.keys[entry - 1].path_hash == hash && reg_file_key_path(index, entry - 1) == path) return entry - 1;
    }
}

void place_key(RegFileIndex *index, uint32_t key) {
    size_t at = first_slot(index->keys[key].path_hash, index->key_slots.size());
    while (index->key_slots[at] != 0) at = (at + 1) & (index->key_slots.size() - 1);
    index->key_slots[at] = key + 1;
}

// The entry of the key at `path`, made (with the entries above it) when missing.
uint32_t ensure_key(RegFileIndex *index, std::string_view path) {
    const uint64_t hash = path_hash(path);
    const uint32_t found = find_any_key(*index, path, hash);
    if (found != REG_FILE_NO_KEY) return found;
    const size_t slash = path.rfind('\\');
    const uint32_t parent =
        slash == std::string_view::npos ? REG_FILE_NO_KEY : ensure_key(index, path.substr(0, slash));
    const uint32_t id = static_cast<uint32_t>(index->keys.size());
    RegFileKeySpot key;
    key.parent = parent;
    key.path_hash = hash;
    key.path_offset = index->key_paths.size();
    key.path_length = static_cast<uint32_t>(path.size());
    index->key_paths.append(path);
    if (parent != REG_FILE_NO_KEY) {
        key.next_sibling = index->keys[parent].first_child;
        index->keys[parent].first_child = id;
    }
    index->keys.push_back(key);
    if (index->keys.size() * 2 > index->key_slots.size()) {
        index->key_slots.assign(std::max<size_t>(1024, index->key_slots.size() * 2), 0);
        for (uint32_t each = 0; each < index->keys.size(); ++each) place_key(index, each);
    } else {
        place_key(index, id);
    }
    return id;
}

// Files what the file says into the index, in file order.
struct IndexBuilder {
    RegFileIndex *index;
    uint32_t current = REG_FILE_NO_KEY;  // the key of the live section the lines fall in

    void section(int root, const std::vector<std::string> &key, size_t line_end) {
        section_at(reg_file_key_spot_path(root, key), line_end);
    }
    void section_at(std::string_view path, size_t line_end) {
        current = ensure_key(index, path);
        index->keys[current].live = true;
        index->keys[current].section_end = line_end;
    }
    void delete_key(int root, const std::vector<std::string> &key) {
        // As the loader does, a line that would delete a whole root is ignored.
        if (key.empty()) {
            current = REG_FILE_NO_KEY;
            return;
        }
        delete_at(reg_file_key_spot_path(root, key));
    }
    // The key and its subtree go: none of them is live, and the values filed so far are gone with them.
    void delete_at(std::string_view path) {
        current = REG_FILE_NO_KEY;
        const uint32_t found = find_any_key(*index, path, path_hash(path));
        if (found == REG_FILE_NO_KEY) return;
        std::vector<uint32_t> stack = {found};
        while (!stack.empty()) {
            RegFileKeySpot &gone = index->keys[stack.back()];
            stack.pop_back();
            gone.live = false;
            ++gone.generation;
            for (uint32_t child = gone.first_child; child != REG_FILE_NO_KEY; child = index->keys[child].next_sibling)
                stack.push_back(child);
        }
    }
    void outside() { current = REG_FILE_NO_KEY; }
    void value(std::string_view name, bool live, size_t begin, size_t end) {
        value_hashed(reg_file_name_hash(name), live, begin, end);
    }
    void value_hashed(uint64_t name_hash, bool live, size_t begin, size_t end) {
        if (current == REG_FILE_NO_KEY) return;
        RegFileKeySpot &key = index->keys[current];
        key.section_end = end;
        RegFileValueSpot &spot = reg_file_value_at(index, RegFileValueId{current, name_hash});
        spot.live = live;
        spot.generation = key.generation;
        spot.begin = begin;
        spot.end = end;
    }
};

size_t line_end_offset(const RegFileLayout &layout, size_t line) {
    return layout.lines[line].offset + layout.lines[line].length;
}

bool index_with_parser(std::string_view bytes, RegFileImage *image, RegFileError *error) {
    RegFileLayout layout;
    IndexBuilder builder{&image->index};
    const auto visit = [&](const RegFileEvent &event) {
        switch (event.kind) {
            case REG_EVENT_SECTION:
                builder.section(event.root, *event.key, line_end_offset(layout, event.last_line));
                break;
            case REG_EVENT_DELETE_KEY:
                builder.delete_key(event.root, *event.key);
                break;
            case REG_EVENT_UNKNOWN_ROOT:
                builder.outside();
                break;
            case REG_EVENT_VALUE:
            case REG_EVENT_DELETE_VALUE:
                builder.value(event.name, event.kind == REG_EVENT_VALUE, layout.lines[event.first_line].offset,
                              line_end_offset(layout, event.last_line));
                break;
        }
    };
    if (!reg_file_parse(bytes, &layout, visit, error)) return false;
    image->encoding = layout.encoding;
    image->version = layout.version;
    return true;
}

// The file's code units: bytes of a UTF-8 file, or 16-bit units of a UTF-16LE one, after the byte-order mark.
struct Units {
    std::string_view bytes;
    size_t base;   // bytes before the first unit
    size_t width;  // 1 or 2

    size_t count() const { return (bytes.size() - base) / width; }
    size_t offset(size_t unit) const { return base + unit * width; }
    uint32_t at(size_t unit) const {
        const size_t byte = offset(unit);
        if (width == 1) return static_cast<unsigned char>(bytes[byte]);
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[byte])) |
               static_cast<uint32_t>(static_cast<unsigned char>(bytes[byte + 1])) << 8;
    }
    // The units [from, to) as UTF-8.
    std::string text(size_t from, size_t to) const {
        const std::string_view raw = bytes.substr(offset(from), (to - from) * width);
        return width == 1 ? std::string(raw) : utf16le_to_utf8(raw);
    }
    // The unit of the next line feed at or after `from`, or count().
    size_t next_line_feed(size_t from) const {
        size_t byte = offset(from);
        for (;;) {
            const void *found = memchr(bytes.data() + byte, '\n', bytes.size() - byte);
            if (!found) return count();
            const size_t at = static_cast<size_t>(static_cast<const char *>(found) - bytes.data());
            if (width == 1) return at - base;
            if ((at - base) % 2 == 0 && at + 1 < bytes.size() && bytes[at + 1] == '\0') return (at - base) / 2;
            byte = at + 1;
        }
    }
};

bool blank_unit(uint32_t unit) { return unit == ' ' || unit == '\t' || unit == '\r'; }

// The scan of a file that the loader has checked; see the top of the file.
struct LineScanner {
    LineScanner(Units file_units, IndexBuilder index_builder) : units(file_units), builder(index_builder) {}

    Units units;
    IndexBuilder builder;
    size_t position = 0;  // unit where the next line begins
    // The line last read: units [begin, end) without its line end, trimmed to [first, last); `stop` is the
    // byte offset just after its line end.
    size_t begin = 0, first = 0, last = 0, stop = 0;

    bool next_line() {
        if (position >= units.count()) return false;
        begin = position;
        const size_t feed = units.next_line_feed(position);
        size_t end = feed;
        if (feed < units.count()) {
            if (end > begin && units.at(end - 1) == '\r') --end;
            position = feed + 1;
        } else {
            position = units.count();
        }
        stop = units.offset(position);
        first = begin;
        last = end;
        while (first < last && blank_unit(units.at(first))) ++first;
        while (last > first && blank_unit(units.at(last - 1))) --last;
        return true;
    }

    void section() {
        const std::string text = units.text(first, last);  // "[...]"
        std::string_view inner = std::string_view(text).substr(1, text.size() - 2);
        const bool deletion = !inner.empty() && inner[0] == '-';
        if (deletion) inner.remove_prefix(1);
        const size_t slash = inner.find('\\');
        const std::string root_name = upper_ascii(inner.substr(0, slash));
        int root = -1;
        for (const RegFileRootAlias &alias : REG_FILE_ROOT_ALIASES) {
            if (root_name == alias.name) root = alias.root;
        }
        if (root < 0) {
            builder.outside();
            return;
        }
        // The path as reg_file_key_spot_path makes it, without the parts' own strings.
        path_ = std::to_string(root);
        bool parts = false;
        for (size_t at = slash == std::string_view::npos ? inner.size() : slash + 1; at < inner.size();) {
            size_t next = inner.find('\\', at);
            if (next == std::string_view::npos) next = inner.size();
            if (next > at) {
                path_ += '\\';
                for (size_t i = at; i < next; ++i) path_ += upper_byte(inner[i]);
                parts = true;
            }
            at = next + 1;
        }
        if (!deletion) {
            builder.section_at(path_, stop);
        } else if (parts) {
            builder.delete_at(path_);
        } else {
            builder.outside();  // a whole root is not deleted
        }
    }
    std::string path_;  // the section's path, kept to spare an allocation per section

    void value() {
        const size_t value_begin = units.offset(begin);
        NameHasher hasher;
        size_t at = first + 1;
        if (units.at(first) == '"') {
            // The name's units after its escapes: hashed as they come while they are ASCII (their UTF-8 is
            // the same bytes), and decoded to UTF-8 for the hash when any is not.
            std::string raw;
            bool ascii = true;
            while (at < last && units.at(at) != '"') {
                if (units.at(at) == '\\' && at + 1 < last && (units.at(at + 1) == '\\' || units.at(at + 1) == '"'))
                    ++at;
                const uint32_t unit = units.at(at);
                ascii = ascii && unit < 0x80;
                if (ascii) hasher.add(static_cast<char>(unit));
                raw.append(units.bytes.substr(units.offset(at), units.width));
                ++at;
            }
            if (!ascii) {
                hasher = NameHasher();
                for (char c : units.width == 1 ? raw : utf16le_to_utf8(raw)) hasher.add(c);
            }
            ++at;  // the closing quote
        }
        while (at < last && blank_unit(units.at(at))) ++at;
        ++at;  // "="
        while (at < last && blank_unit(units.at(at))) ++at;
        const bool deletion = at + 1 == last && units.at(at) == '-';
        // Only hex data continue, after a backslash at the end of the line; an empty line ends them.
        while (last > first && units.at(last - 1) == '\\' && next_line()) {
        }
        builder.value_hashed(hasher.finish(), !deletion, value_begin, stop);
    }

    void run() {
        bool header_seen = false;
        while (next_line()) {
            if (first == last) continue;
            if (!header_seen) {
                header_seen = true;
                continue;
            }
            const uint32_t lead = units.at(first);
            if (lead == '[') {
                section();
            } else if (lead == '"' || lead == '@') {
                value();
            }
        }
    }
};

void index_by_scan(std::string_view bytes, RegFileImage *image) {
    Units units{bytes, 0, 1};
    image->encoding = REG_FILE_UTF8;
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        units = {bytes, 2, 2};
        image->encoding = REG_FILE_UTF16LE;
    } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        units = {bytes, 3, 1};
        image->encoding = REG_FILE_UTF8_BOM;
    }
    LineScanner scanner{units, IndexBuilder{&image->index}};
    // The version is on the header line, the first that is not blank.
    image->version = REG_FILE_REGEDIT4;
    LineScanner header{units, IndexBuilder{&image->index}};
    while (header.next_line()) {
        if (header.first == header.last) continue;
        if (units.text(header.first, header.last) == HEADER_VERSION_5) image->version = REG_FILE_VERSION_5;
        break;
    }
    scanner.run();
}

}  // namespace

std::string reg_file_key_spot_path(int root, const std::vector<std::string> &key) {
    std::string path = std::to_string(root);
    for (const std::string &part : key) path += "\\" + upper_ascii(part);
    return path;
}

uint64_t reg_file_name_hash(std::string_view name) {
    NameHasher hasher;
    for (char c : name) hasher.add(c);
    return hasher.finish();
}

std::string_view reg_file_key_path(const RegFileIndex &index, uint32_t key) {
    return std::string_view(index.key_paths).substr(index.keys[key].path_offset, index.keys[key].path_length);
}

uint32_t reg_file_find_key(const RegFileIndex &index, const std::string &path) {
    const uint32_t found = find_any_key(index, path, path_hash(path));
    return found != REG_FILE_NO_KEY && index.keys[found].live ? found : REG_FILE_NO_KEY;
}

RegFileValueSpot &reg_file_value_at(RegFileIndex *index, RegFileValueId id) {
    if ((index->value_count + 1) * 2 > index->value_slots.size()) {
        std::vector<RegFileValueSlot> old = std::move(index->value_slots);
        index->value_slots.assign(std::max<size_t>(1024, old.size() * 2), RegFileValueSlot());
        const size_t mask = index->value_slots.size() - 1;
        for (const RegFileValueSlot &slot : old) {
            if (slot.key == REG_FILE_NO_KEY) continue;
            size_t at = first_slot(value_hash({slot.key, slot.name_hash}), index->value_slots.size());
            while (index->value_slots[at].key != REG_FILE_NO_KEY) at = (at + 1) & mask;
            index->value_slots[at] = slot;
        }
    }
    const size_t mask = index->value_slots.size() - 1;
    for (size_t at = first_slot(value_hash(id), index->value_slots.size());; at = (at + 1) & mask) {
        RegFileValueSlot &slot = index->value_slots[at];
        if (slot.key == id.key && slot.name_hash == id.name_hash) return slot.spot;
        if (slot.key == REG_FILE_NO_KEY) {
            slot.key = id.key;
            slot.name_hash = id.name_hash;
            ++index->value_count;
            return slot.spot;
        }
    }
}

const RegFileValueSpot *reg_file_find_value(const RegFileIndex &index, uint32_t key, std::string_view name) {
    if (index.value_slots.empty()) return nullptr;
    const RegFileValueId id{key, reg_file_name_hash(name)};
    const size_t mask = index.value_slots.size() - 1;
    for (size_t at = first_slot(value_hash(id), index.value_slots.size());; at = (at + 1) & mask) {
        const RegFileValueSlot &slot = index.value_slots[at];
        if (slot.key == REG_FILE_NO_KEY) return nullptr;
        if (slot.key != key || slot.name_hash != id.name_hash) continue;
        const bool current = slot.spot.live && slot.spot.generation == index.keys[key].generation;
        return current ? &slot.spot : nullptr;
    }
}

bool reg_file_index(std::string_view bytes, bool checked, RegFileImage *image, RegFileError *error) {
    image->index = RegFileIndex();
    if (checked) {
        index_by_scan(bytes, image);
        return true;
    }
    if (index_with_parser(bytes, image, error)) return true;
    image->index = RegFileIndex();
    return false;
}
