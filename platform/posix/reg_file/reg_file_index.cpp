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
// Both are one pass, O(file size); the index holds some tens of bytes per key and value.
#include <cstring>

#include "platform/posix/reg_file/reg_file.h"
#include "platform/posix/text_encoding.h"
#include "platform/posix/tree/registry_tree.h"

namespace {

const char HEADER_VERSION_5[] = "Windows Registry Editor Version 5.00";

// Drops the key at `path` and its whole subtree from the index.
void forget_subtree(std::map<std::string, RegFileKeySpot> *keys, const std::string &path) {
    keys->erase(path);
    const std::string below = path + "\\";
    auto at = keys->lower_bound(below);
    while (at != keys->end() && at->first.compare(0, below.size(), below) == 0) at = keys->erase(at);
}

// Files what the file says into the index, in file order.
struct IndexBuilder {
    std::map<std::string, RegFileKeySpot> *keys;
    RegFileKeySpot *current = nullptr;  // the key of the live section the lines fall in, or null

    void section(int root, const std::vector<std::string> &key, size_t line_end) {
        current = &(*keys)[reg_file_key_spot_path(root, key)];
        current->section_end = line_end;
    }
    void delete_key(int root, const std::vector<std::string> &key) {
        current = nullptr;
        // As the loader does, a line that would delete a whole root is ignored.
        if (!key.empty()) forget_subtree(keys, reg_file_key_spot_path(root, key));
    }
    void outside() { current = nullptr; }
    void value(const std::string &name, bool live, size_t begin, size_t end) {
        if (!current) return;
        current->section_end = end;
        RegFileValueSpot &spot = current->values[upper_ascii(name)];
        spot.live = live;
        spot.begin = begin;
        spot.end = end;
    }
};

size_t line_end_offset(const RegFileLayout &layout, size_t line) {
    return layout.lines[line].offset + layout.lines[line].length;
}

bool index_with_parser(std::string_view bytes, RegFileImage *image, RegFileError *error) {
    RegFileLayout layout;
    IndexBuilder builder{&image->keys};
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
        std::vector<std::string> key;
        reg_file_split_key(inner, slash, &key);
        if (deletion) {
            builder.delete_key(root, key);
        } else {
            builder.section(root, key, stop);
        }
    }

    void value() {
        const size_t value_begin = units.offset(begin);
        std::string name;
        size_t at = first + 1;
        if (units.at(first) == '"') {
            std::string raw;  // the name's units after its escapes, in the file's encoding
            const auto take = [&](size_t unit) { raw.append(units.bytes.substr(units.offset(unit), units.width)); };
            while (at < last && units.at(at) != '"') {
                if (units.at(at) == '\\' && at + 1 < last && (units.at(at + 1) == '\\' || units.at(at + 1) == '"'))
                    ++at;
                take(at++);
            }
            name = units.width == 1 ? raw : utf16le_to_utf8(raw);
            ++at;  // the closing quote
        }
        while (at < last && blank_unit(units.at(at))) ++at;
        ++at;  // "="
        while (at < last && blank_unit(units.at(at))) ++at;
        const bool deletion = at + 1 == last && units.at(at) == '-';
        // Only hex data continue, after a backslash at the end of the line; an empty line ends them.
        while (last > first && units.at(last - 1) == '\\' && next_line()) {
        }
        builder.value(name, !deletion, value_begin, stop);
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
    LineScanner scanner{units, IndexBuilder{&image->keys}};
    // The version is on the header line, the first that is not blank.
    image->version = REG_FILE_REGEDIT4;
    LineScanner header{units, IndexBuilder{&image->keys}};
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

bool reg_file_index(std::string_view bytes, bool checked, RegFileImage *image, RegFileError *error) {
    image->keys.clear();
    if (checked) {
        index_by_scan(bytes, image);
        return true;
    }
    if (index_with_parser(bytes, image, error)) return true;
    image->keys.clear();
    return false;
}
