// Rewriting one value of a .reg file in place, safely against crashes, signals and other runs.
//
// Invariants:
//  1. The file is replaced as a whole through platform/posix/commit/file_commit.h, under its lock file,
//     which every writer of the file waits for: the path names the old or the new file at every moment, the
//     new one is fsynced before the rename and the folder after it, signals cannot stop a replacement half
//     way, and temporary files that a killed writer left are removed by the next writer. A file with other
//     hard links is not written unless HIVEHOUND_SPLIT_LINKS=1.
//  2. Under the lock a writer reads the whole file and works from those bytes alone, so no writer works
//     from a stale copy and two runs lose none of each other's changes. When the bytes are exactly those of
//     the image this run kept from its last write (compared byte for byte: timestamps tick too coarsely to
//     prove a file unchanged, and inode numbers are reused), the image's lines and value index are used;
//     otherwise the file is read and parsed again.
//  3. Only the lines of the changed value are replaced (or one value's lines are added after the last line
//     of the key's last section); every other byte of the file is copied as it was. New lines use the
//     file's encoding and the line end found beside them.
//  4. A value is only rewritten while the file still holds it as the caller read it: if another program
//     changed it after this run loaded the file, that change stays and this one fails (no lost update).
//  5. On every failure the file is left as it was and a status for FormatMessageA is returned; the image
//     is changed only once the new file is in place.
//
// Cost of a write: reading the file and comparing it with the image, O(file size) at memory speed; the
// new text is built by splicing the value's new lines between the untouched bytes before and after them
// (located through the image's index, no scan); then the file is written, fsynced and renamed, which is the
// floor: a change must be on disk when the caller reports it. Parsing, the dominant cost otherwise, is paid
// at the first write to a file and after another program has changed it. When a change alters the number
// of lines, the line numbers kept in the index are moved, O(values in the file) additions.
//
// A symbolic link is followed: the file it points at is replaced, the link stays.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/posix/commit/file_commit.h"
#include "platform/posix/reg_file/reg_file.h"
#include "platform/posix/tree/registry_tree.h"
#include "platform/posix/text_encoding.h"

namespace {

const size_t HEX_LINE_WIDTH_COLUMNS = 80;  // regedit's wrapping: lines of at most 80 columns, "\" included

LONG report_failure(const std::string &path, const char *what, int error) {
    fprintf(stderr, "hivehound: cannot %s %s: %s\n", what, path.c_str(), strerror(error));
    return commit_status_from_errno(error);
}

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool is_text_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A REG_SZ fits a "..." string when it is one terminated line without inner zero bytes.
bool fits_string_form(DWORD type, const std::string &data) {
    return type == REG_SZ && !data.empty() && data.find('\0') == data.size() - 1 &&
           data.find_first_of("\r\n") == std::string::npos;
}

RegValueForm choose_form(bool has_old_form, RegValueForm old_form, DWORD type, const std::string &data) {
    const bool string_ok = fits_string_form(type, data);
    const bool dword_ok = type == REG_DWORD && data.size() == 4;
    if (has_old_form) {
        if (old_form == REG_FORM_STRING && string_ok) return REG_FORM_STRING;
        if (old_form == REG_FORM_DWORD && dword_ok) return REG_FORM_DWORD;
        if (old_form == REG_FORM_HEX) return REG_FORM_HEX;
    }
    if (string_ok) return REG_FORM_STRING;
    if (dword_ok) return REG_FORM_DWORD;
    return REG_FORM_HEX;
}

// The value's lines as UTF-8 text without line ends; hex data wrap as regedit wraps them.
std::vector<std::string> value_lines(const std::string &name, DWORD type, const std::string &data,
                                     RegFileVersion version, RegValueForm form) {
    const std::string prefix = (name.empty() ? std::string("@") : quoted(name)) + "=";
    if (form == REG_FORM_STRING) return {prefix + quoted(data.substr(0, data.size() - 1))};
    if (form == REG_FORM_DWORD) {
        char digits[16];
        const auto byte = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
        snprintf(digits, sizeof digits, "%08x", byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24);
        return {prefix + "dword:" + digits};
    }
    std::string bytes = data;
    if (is_text_type(type) && version == REG_FILE_VERSION_5) bytes = utf8_to_utf16le(data);
    char label[24];
    if (type == REG_BINARY) {
        snprintf(label, sizeof label, "hex:");
    } else {
        snprintf(label, sizeof label, "hex(%x):", static_cast<unsigned>(type));
    }
    std::vector<std::string> lines;
    std::string current = prefix + label;
    for (size_t i = 0; i < bytes.size(); ++i) {
        char token[4];
        snprintf(token, sizeof token, "%02x%s", static_cast<unsigned char>(bytes[i]), i + 1 < bytes.size() ? "," : "");
        if (current.size() + strlen(token) + 1 > HEX_LINE_WIDTH_COLUMNS && current != "  ") {
            lines.push_back(current + "\\");
            current = "  ";
        }
        current += token;
    }
    lines.push_back(current);
    return lines;
}

std::string key_spot_path(int root, const std::vector<std::string> &key) {
    std::string path = std::to_string(root);
    for (const std::string &part : key) path += "\\" + upper_ascii(part);
    return path;
}

// Drops the key at `path` and its whole subtree from the index.
void forget_subtree(std::map<std::string, RegFileKeySpot> *keys, const std::string &path) {
    keys->erase(path);
    const std::string below = path + "\\";
    auto at = keys->lower_bound(below);
    while (at != keys->end() && at->first.compare(0, below.size(), below) == 0) at = keys->erase(at);
}

// Files one parser event into the index: the same merge the loader makes, but of lines instead of data.
// `current` is the key of the live section the event falls in, or null.
void index_event(const RegFileEvent &event, std::map<std::string, RegFileKeySpot> *keys, RegFileKeySpot **current) {
    switch (event.kind) {
        case REG_EVENT_SECTION:
            *current = &(*keys)[key_spot_path(event.root, *event.key)];
            (*current)->section_last = event.last_line;
            break;
        case REG_EVENT_DELETE_KEY:
            *current = nullptr;
            // As the loader does, a line that would delete a whole root is ignored.
            if (!event.key->empty()) forget_subtree(keys, key_spot_path(event.root, *event.key));
            break;
        case REG_EVENT_UNKNOWN_ROOT:
            *current = nullptr;
            break;
        case REG_EVENT_VALUE:
        case REG_EVENT_DELETE_VALUE: {
            if (!*current) break;
            (*current)->section_last = event.last_line;
            RegFileValueSpot &spot = (*current)->values[upper_ascii(event.name)];
            spot.live = event.kind == REG_EVENT_VALUE;
            spot.first_line = event.first_line;
            spot.last_line = event.last_line;
            spot.form = event.form;
            spot.name_in_file = event.name;
            spot.type = event.type;
            spot.data = spot.live ? event.data : std::string();
            break;
        }
    }
}

// Makes the image from the file's bytes. On a syntax error the image is left invalid and *error says where.
bool build_image(std::string bytes, RegFileImage *image, RegFileError *error) {
    image->valid = false;
    image->keys.clear();
    image->bytes = std::move(bytes);
    RegFileKeySpot *current = nullptr;
    if (!reg_file_parse(image->bytes, &image->layout,
                        [&](const RegFileEvent &event) { index_event(event, &image->keys, &current); }, error)) {
        image->keys.clear();
        return false;
    }
    image->valid = true;
    return true;
}

std::string line_end_of(const std::string &bytes, const RegFileLine &line) {
    return bytes.substr(line.offset + line.length - line.eol_length, line.eol_length);
}

// The line end that new lines get: the one of `near`, else the file's first, else the platform's usual one.
std::string style_line_end(const std::string &bytes, const RegFileLayout &layout, size_t near) {
    if (layout.lines[near].eol_length > 0) return line_end_of(bytes, layout.lines[near]);
    for (const RegFileLine &line : layout.lines) {
        if (line.eol_length > 0) return line_end_of(bytes, line);
    }
    return layout.encoding == REG_FILE_UTF16LE ? std::string("\r\0\n\0", 4) : std::string("\r\n");
}

// Appends the lines to *out in the file's encoding and returns their records; `base` is the file offset of
// *out's first byte.
std::vector<RegFileLine> encode_lines(const std::vector<std::string> &lines, RegFileEncoding encoding,
                                      const std::string &line_end, bool end_last_line, size_t base, std::string *out) {
    std::vector<RegFileLine> records;
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t start = out->size();
        *out += encoding == REG_FILE_UTF16LE ? utf8_to_utf16le(lines[i]) : lines[i];
        const bool ended = i + 1 < lines.size() || end_last_line;
        if (ended) *out += line_end;
        records.push_back({base + start, out->size() - start, ended ? line_end.size() : 0});
    }
    return records;
}

// Reads the file to its end into *bytes; `expected_size` (from fstat) lets one read fill it, and a file that
// grew meanwhile is still read whole.
bool read_all(int fd, size_t expected_size, std::string *bytes) {
    bytes->resize(expected_size + 1);  // one byte more, so that the end is seen by a read that gets 0
    size_t done = 0;
    for (;;) {
        if (done == bytes->size()) bytes->resize(bytes->size() * 2);
        const ssize_t got = read(fd, &(*bytes)[done], bytes->size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    bytes->resize(done);
    return true;
}

// True when the file from its start holds exactly `bytes`. Reads through a small buffer that stays in the
// processor's cache, which costs a fraction of copying the file into memory of its own size; stops at the
// first difference. (Not mmap: a program that truncates the file meanwhile would make reading it a SIGBUS.)
bool file_holds(int fd, const std::string &bytes) {
    static char chunk[1 << 18];
    size_t done = 0;
    for (;;) {
        const ssize_t got = pread(fd, chunk, sizeof chunk, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return done == bytes.size();
        const size_t length = static_cast<size_t>(got);
        if (length > bytes.size() - done || memcmp(chunk, bytes.data() + done, length) != 0) return false;
        done += length;
    }
}

// One change as an edit of the file's bytes: `replaced_lines` lines from `first_line` on (none for a new
// value) give way to `lines`, whose bytes are `text`. For a new value after a last line without a line end,
// that line first gets one (`ends_previous_line`, its bytes at the head of `text`).
struct Splice {
    size_t first_line = 0;
    size_t replaced_lines = 0;
    size_t offset = 0;  // of the first replaced byte
    size_t replaced_bytes = 0;
    bool ends_previous_line = false;
    std::string text;
    std::vector<RegFileLine> lines;
};

Splice splice_replacing(const RegFileImage &image, const RegFileValueSpot &spot,
                        const std::vector<std::string> &lines) {
    const RegFileLine &first = image.layout.lines[spot.first_line];
    const RegFileLine &last = image.layout.lines[spot.last_line];
    Splice splice;
    splice.first_line = spot.first_line;
    splice.replaced_lines = spot.last_line - spot.first_line + 1;
    splice.offset = first.offset;
    splice.replaced_bytes = last.offset + last.length - first.offset;
    splice.lines = encode_lines(lines, image.layout.encoding, style_line_end(image.bytes, image.layout, spot.last_line),
                                last.eol_length > 0, splice.offset, &splice.text);
    return splice;
}

Splice splice_adding(const RegFileImage &image, size_t after_line, const std::vector<std::string> &lines) {
    const RegFileLine &after = image.layout.lines[after_line];
    const std::string line_end = style_line_end(image.bytes, image.layout, after_line);
    Splice splice;
    splice.first_line = after_line + 1;
    splice.offset = after.offset + after.length;
    splice.ends_previous_line = after.eol_length == 0;
    if (splice.ends_previous_line) splice.text = line_end;
    splice.lines = encode_lines(lines, image.layout.encoding, line_end, !splice.ends_previous_line, splice.offset,
                                &splice.text);
    return splice;
}

// The new file: the image's bytes with the splice made, as the three pieces to write.
std::vector<std::string_view> spliced_pieces(const std::string &bytes, const Splice &splice) {
    const std::string_view all(bytes);
    return {all.substr(0, splice.offset), splice.text, all.substr(splice.offset + splice.replaced_bytes)};
}

// Makes the splice in the image, once the file holds it: bytes, lines and the index's line numbers.
void apply_splice(RegFileImage *image, const Splice &splice) {
    std::vector<RegFileLine> &lines = image->layout.lines;
    if (splice.ends_previous_line) {
        RegFileLine &previous = lines[splice.first_line - 1];
        previous.eol_length = splice.lines.front().offset - (previous.offset + previous.length);
        previous.length += previous.eol_length;
    }
    const auto first = lines.begin() + static_cast<std::ptrdiff_t>(splice.first_line);
    lines.erase(first, first + static_cast<std::ptrdiff_t>(splice.replaced_lines));
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(splice.first_line), splice.lines.begin(),
                 splice.lines.end());
    const size_t old_size = image->bytes.size();
    image->bytes.replace(splice.offset, splice.replaced_bytes, splice.text);
    for (size_t i = splice.first_line + splice.lines.size(); i < lines.size(); ++i) {
        lines[i].offset = lines[i].offset + image->bytes.size() - old_size;
    }

    if (splice.lines.size() == splice.replaced_lines) return;
    // Lines after the replaced ones move by the difference; the changed value's own lines and its key's
    // section end are set by the caller.
    const size_t old_end = splice.first_line + splice.replaced_lines;
    const size_t added = splice.lines.size();
    const auto moved = [&](size_t line) { return line >= old_end ? line + added - splice.replaced_lines : line; };
    for (auto &key : image->keys) {
        key.second.section_last = moved(key.second.section_last);
        for (auto &value : key.second.values) {
            value.second.first_line = moved(value.second.first_line);
            value.second.last_line = moved(value.second.last_line);
        }
    }
}

LONG rewrite_locked(const std::string &path, const struct stat &held, RegFileImage *image, int root,
                    const std::vector<std::string> &key, const std::string &name, DWORD type,
                    const std::string &data, const DWORD *old_type, const std::string *old_data) {
    if (!reg_file_is_writable(path)) return ERROR_ACCESS_DENIED;  // the file's mode may have changed since loading
    const auto key_at = image->keys.find(key_spot_path(root, key));
    RegFileKeySpot *key_spot = key_at == image->keys.end() ? nullptr : &key_at->second;
    const std::string upper_name = upper_ascii(name);
    RegFileValueSpot *spot = nullptr;
    if (key_spot) {
        const auto value_at = key_spot->values.find(upper_name);
        if (value_at != key_spot->values.end() && value_at->second.live) spot = &value_at->second;
    }
    if (!spot && (old_data || !key_spot)) return ERROR_FILE_NOT_FOUND;
    if (spot && old_data && (spot->type != *old_type || spot->data != *old_data)) {
        fprintf(stderr, "hivehound: %s: value \"%s\" was changed by another program after it was read; its new data "
                        "are kept and this change is not written\n", path.c_str(), name.c_str());
        return ERROR_WRITE_FAULT;
    }

    const RegValueForm form = choose_form(spot != nullptr, spot ? spot->form : REG_FORM_STRING, type, data);
    const std::string name_in_file = spot ? spot->name_in_file : name;
    const std::vector<std::string> lines = value_lines(name_in_file, type, data, image->layout.version, form);
    const Splice splice =
        spot ? splice_replacing(*image, *spot, lines) : splice_adding(*image, key_spot->section_last, lines);
    const int error = commit_replace_file(path, held, spliced_pieces(image->bytes, splice));
    if (error) return report_failure(path, "write", error);  // the file, and so the image, are as they were

    const bool was_last_of_section = spot && key_spot->section_last == spot->last_line;
    apply_splice(image, splice);
    const size_t last_new_line = splice.first_line + splice.lines.size() - 1;
    if (!spot || was_last_of_section) key_spot->section_last = last_new_line;
    RegFileValueSpot &changed = key_spot->values[upper_name];
    changed = RegFileValueSpot{true, splice.first_line, last_new_line, form, name_in_file, type, data};
    return ERROR_SUCCESS;
}

}  // namespace

bool reg_file_is_writable(const std::string &path) {
    struct stat file;
    struct statvfs file_system;
    if (stat(path.c_str(), &file) != 0 || (file.st_mode & 0222) == 0) return false;
    if (access(path.c_str(), W_OK) != 0) return false;
    char resolved[PATH_MAX];
    const std::string real = realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    if (access(commit_folder_of(real).c_str(), W_OK) != 0) return false;
    if (statvfs(real.c_str(), &file_system) == 0 && (file_system.f_flag & ST_RDONLY)) return false;
    return true;
}

LONG reg_file_write_value(const std::string &path, int root, const std::vector<std::string> &key,
                          const std::string &name, DWORD type, const std::string &data, const DWORD *old_type,
                          const std::string *old_data, RegFileImage *image) {
    const std::string real = commit_resolved_path(path);
    CommitLock lock;
    if (const int error = lock.acquire(real)) return report_failure(path, "lock", error);
    commit_remove_stale_temporaries(real);
    const int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return report_failure(path, "open", errno);
    struct stat held;
    if (fstat(fd, &held) != 0) {
        const int error = errno;
        close(fd);
        return report_failure(path, "read", error);
    }
    if (held.st_nlink > 1 && !commit_may_split_links()) {
        close(fd);
        fprintf(stderr, "hivehound: %s has %ju other hard links, which a write would leave with the old text; "
                        "it is not written (set HIVEHOUND_SPLIT_LINKS=1 to write it as a file of its own)\n",
                path.c_str(), static_cast<uintmax_t>(held.st_nlink - 1));
        return ERROR_ACCESS_DENIED;
    }
    const bool image_current = image->valid && static_cast<size_t>(held.st_size) == image->bytes.size() &&
                               file_holds(fd, image->bytes);
    if (!image_current) {
        std::string bytes;
        if (!read_all(fd, static_cast<size_t>(held.st_size), &bytes)) {
            const int error = errno;
            close(fd);
            return report_failure(path, "read", error);
        }
        RegFileError syntax;
        if (!build_image(std::move(bytes), image, &syntax)) {
            close(fd);
            fprintf(stderr, "%s:%zu: %s (the file was changed by someone else and is left as it is)\n",
                    path.c_str(), syntax.line, syntax.reason.c_str());
            return ERROR_WRITE_FAULT;
        }
    }
    close(fd);
    return rewrite_locked(real, held, image, root, key, name, type, data, old_type, old_data);
}
