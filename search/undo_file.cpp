// Writing the undo file; its invariants are in undo_file.h.
//
// Value lines follow regedit's forms: "name"="text" for a one-line REG_SZ, dword:%08x for a four-byte DWORD,
// hex: for binary data and hex(N): for every other type, the bytes wrapped into lines of at most 80 columns
// ending in a backslash. Texts go into the file as UTF-16LE, so string data in hex(2): and hex(7): form are
// their UTF-16LE bytes, as in regedit's exports.
#include "search/undo_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "search/text_convert.h"
#include "search/value_text.h"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr size_t HEX_LINE_COLUMNS = 80;
const char FILE_HEADER[] = "Windows Registry Editor Version 5.00\r\n";

}  // namespace

struct UndoFile {
    int descriptor;
    std::set<std::string> recorded;  // root, key path and name of every value with an entry, lowercased
};

namespace {

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// A REG_SZ fits a "..." string when it is one line without zero bytes inside, ended by its zero byte.
bool fits_string_form(DWORD type, const std::string &data) {
    if (type != REG_SZ || data.empty() || data.back() != '\0') return false;
    return data.find_first_of(std::string("\r\n\0", 3)) == data.size() - 1;
}

std::string hex_line(std::string prefix, const std::string &bytes) {
    std::string out = prefix;
    size_t column = prefix.size();
    char pair[4];
    for (size_t i = 0; i < bytes.size(); i++) {
        bool last = i + 1 == bytes.size();
        snprintf(pair, sizeof pair, last ? "%02x" : "%02x,", static_cast<unsigned char>(bytes[i]));
        out += pair;
        column += strlen(pair);
        // regedit breaks a line once it has passed 76 columns, leaving room for the backslash.
        if (!last && column + 4 > HEX_LINE_COLUMNS - 1) {
            out += "\\\r\n  ";
            column = 2;
        }
    }
    return out;
}

int write_all(int descriptor, const std::string &bytes, std::string *error) {
    size_t done = 0;
    while (done < bytes.size()) {
#ifdef _WIN32
        int wrote = _write(descriptor, bytes.data() + done, static_cast<unsigned>(bytes.size() - done));
#else
        ssize_t wrote = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
#endif
        if (wrote <= 0) {
            *error = strerror(wrote < 0 ? errno : EIO);
            return 0;
        }
        done += static_cast<size_t>(wrote);
    }
    return 1;
}

int flush_to_disk(int descriptor, std::string *error) {
#ifdef _WIN32
    if (_commit(descriptor) != 0) {
#else
    if (fsync(descriptor) != 0) {
#endif
        *error = strerror(errno);
        return 0;
    }
    return 1;
}

#ifndef _WIN32
// Lets no one read the undo file who may not read every registry file whose old values it may hold: it gets
// their owner and group where they share them and this process may give them (root may), the group's and
// others' permission bits only as every one of those files grants them (the group's only where the undo
// file has the files' group), and always read and write for its owner. The umask applies. Where nothing is
// known of the files, or the mode cannot be set, it stays as created: 0600 under the umask.
void restrict_to_registry_files(int descriptor) {
    RegistryFilesAccess access;
    if (!registry_files_access(&access)) return;
    const uid_t owner = access.common_owner ? static_cast<uid_t>(access.owner) : static_cast<uid_t>(-1);
    const gid_t group = access.common_group ? static_cast<gid_t>(access.group) : static_cast<gid_t>(-1);
    if (fchown(descriptor, owner, group) != 0 && fchown(descriptor, static_cast<uid_t>(-1), group) != 0) {
        // Neither root nor a member of the files' group: the undo file keeps this process's.
    }
    struct stat info;
    if (fstat(descriptor, &info) != 0) return;
    mode_t granted = static_cast<mode_t>(access.mode) & 0066;
    if (!access.common_group || info.st_gid != static_cast<gid_t>(access.group)) granted &= ~static_cast<mode_t>(0060);
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(descriptor, (0600 | granted) & ~mask);
}
#endif

// True when `text` comes back byte for byte from the UTF-16LE that the file holds it in.
bool survives_utf16(std::string_view text) { return utf16le_to_narrow(narrow_to_utf16le(text)) == text; }

std::string lowercase_key(const char *root, const char *path, const char *name) {
    std::string key = std::string(root) + path + '\n' + name;
    CharLowerA(&key[0]);
    return key;
}

}  // namespace

std::string reg_value_line(const char *name, DWORD type, const BYTE *data, DWORD size) {
    std::string prefix = (*name ? quoted(narrow_to_utf8(name)) : std::string("@")) + "=";
    std::string bytes(reinterpret_cast<const char *>(data), size);
    if (fits_string_form(type, bytes)) return prefix + quoted(narrow_to_utf8(bytes.substr(0, bytes.size() - 1)));
    if (type == REG_DWORD && size == 4) {
        char number[16];
        snprintf(number, sizeof number, "dword:%08x",
                 static_cast<unsigned>(data[0] | data[1] << 8 | data[2] << 16 | static_cast<unsigned>(data[3]) << 24));
        return prefix + number;
    }
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) bytes = narrow_to_utf16le(bytes);
    if (type == REG_BINARY) return hex_line(prefix + "hex:", bytes);
    char label[24];
    snprintf(label, sizeof label, "hex(%x):", static_cast<unsigned>(type));
    return hex_line(prefix + label, bytes);
}

UndoFile *undo_file_create(const char *path, std::string *error) {
#ifdef _WIN32
    int descriptor = _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    int descriptor = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    if (descriptor < 0) {
        *error = errno == EEXIST ? "the file exists already (an undo file is never overwritten)" : strerror(errno);
        return nullptr;
    }
#ifndef _WIN32
    restrict_to_registry_files(descriptor);
#endif
    std::string header = "\xff\xfe" + narrow_to_utf16le(FILE_HEADER);
    if (!write_all(descriptor, header, error) || !flush_to_disk(descriptor, error)) {
#ifdef _WIN32
        _close(descriptor);
#else
        close(descriptor);
#endif
        return nullptr;
    }
    return new UndoFile{descriptor, {}};
}

int undo_file_record(UndoFile *undo, const char *root_name, const char *path, const char *name, DWORD type,
                     const BYTE *data, DWORD size, std::string *error) {
    std::string key = lowercase_key(root_name, path, name);
    if (undo->recorded.count(key)) return 1;
    bool text_data = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
    if (!survives_utf16(path) || !survives_utf16(name) ||
        (text_data && !survives_utf16(std::string_view(reinterpret_cast<const char *>(data), size)))) {
        *error = "the value's old state has bytes that a .reg file's UTF-16 text cannot hold";
        return 0;
    }
    std::string entry = "\r\n[" + narrow_to_utf8(std::string(root_name) + path) + "]\r\n" +
                        reg_value_line(name, type, data, size) + "\r\n";
    // The entry's text is UTF-8 here; the file holds UTF-16LE.
    std::string bytes;
#ifdef _WIN32
    bytes = narrow_to_utf16le(utf8_to_narrow(entry));
#else
    bytes = narrow_to_utf16le(entry);
#endif
    if (!write_all(undo->descriptor, bytes, error) || !flush_to_disk(undo->descriptor, error)) return 0;
    undo->recorded.insert(key);
    return 1;
}

void undo_file_close(UndoFile *undo) {
    if (!undo) return;
#ifdef _WIN32
    _close(undo->descriptor);
#else
    close(undo->descriptor);
#endif
    delete undo;
}
