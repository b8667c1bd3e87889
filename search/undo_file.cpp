// Writing the undo file; its invariants are in undo_file.h.
//
// Each value goes in the form the registry editor gives it, written by format/reg_value_lines.h, the writer
// that commits to .reg files use too. The file is version 5, so text data in hex(2): and hex(7): form are
// their UTF-16LE bytes, as in the registry editor's exports.
#include "search/undo_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "format/reg_format.h"
#include "format/reg_value_lines.h"
#include "search/text_convert.h"
#include "search/value_text.h"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

struct UndoFile {
    int descriptor;
    std::set<std::string> recorded;  // root, key path and name of every value with an entry, lowercased
};

namespace {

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

// The value's lines, in UTF-8 and joined by CR LF: the writer takes names and texts in UTF-8.
std::string value_lines(const char *name, DWORD type, const BYTE *data, DWORD size) {
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    const std::string text_data = reg_value_type_is_text(type) ? narrow_to_utf8(bytes) : std::string(bytes);
    const std::vector<std::string> lines = reg_value_lines(narrow_to_utf8(name), type, text_data,
                                                           reg_value_natural_form(type, text_data), true);
    std::string out;
    for (const std::string &line : lines) out += (out.empty() ? "" : "\r\n") + line;
    return out;
}

}  // namespace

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
    std::string header = REG_BYTE_ORDER_MARK_UTF16LE + narrow_to_utf16le(std::string(REG_HEADER_VERSION_5) + "\r\n");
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
    const std::string_view old_data(reinterpret_cast<const char *>(data), size);
    if (!survives_utf16(path) || !survives_utf16(name) || (reg_value_type_is_text(type) && !survives_utf16(old_data))) {
        *error = "the value's old state has bytes that a .reg file's UTF-16 text cannot hold";
        return 0;
    }
    std::string entry = "\r\n[" + narrow_to_utf8(std::string(root_name) + path) + "]\r\n" +
                        value_lines(name, type, data, size) + "\r\n";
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
