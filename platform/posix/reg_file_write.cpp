// Rewriting one value of a .reg file in place, safely against crashes, signals and other runs.
//
// Invariants:
//  1. At every moment the path names a whole file: the old one until rename(2), the new one after it. A
//     crash (even SIGKILL or power loss after the directory fsync) leaves the old or the new file, never a
//     mix. A crash between mkstemp and rename may leave a "<file>.hivehound-XXXXXX" file beside it; the
//     registry file itself is untouched then.
//  2. The new file is complete and fsynced before the rename, and the directory is fsynced after it, so a
//     write that returned success survives a crash.
//  3. SIGINT, SIGTERM and SIGHUP stay blocked from the creation of the temporary file until after the
//     rename (or its removal), so these signals never leave a temporary file nor stop a write half way; one
//     that arrives meanwhile is delivered once the file is in place.
//  4. Writers serialise on an exclusive flock of the file. After taking it, a writer checks that the path
//     still names the locked inode (another writer may have renamed a new file over it) and retries if not;
//     it then re-reads and re-parses the file under the lock, so no writer works from a stale copy and two
//     runs lose none of each other's changes.
//  5. Only the lines of the changed value are replaced (or one value's lines are added after the last line
//     of the key's last section); every other byte of the file is copied as it was. New lines use the
//     file's encoding and the line end found beside them.
//  6. A value is only rewritten while the file still holds it as the caller read it: if another program
//     changed it after this run loaded the file, that change stays and this one fails (no lost update).
//  7. On every failure the file is left as it was and a status for FormatMessageA is returned.
// The file's permission bits (and, where allowed, its owner) carry over to the new file. A symbolic link is
// followed: the file it points at is replaced, the link stays.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/reg_file.h"
#include "platform/posix/registry_tree.h"
#include "platform/posix/text_encoding.h"

namespace {

const size_t HEX_LINE_WIDTH_COLUMNS = 80;  // regedit's wrapping: lines of at most 80 columns, "\" included
const int LOCK_RETRY_LIMIT = 100;

LONG status_from_errno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_WRITE_FAULT;
    }
}

LONG report_failure(const std::string &path, const char *what, int error) {
    fprintf(stderr, "hivehound: cannot %s %s: %s\n", what, path.c_str(), strerror(error));
    return status_from_errno(error);
}

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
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

bool same_name(const std::string &a, const std::string &b) {
    return a.size() == b.size() && upper_ascii(a) == upper_ascii(b);
}

// True when `prefix` is `path` or one of its ancestors.
bool path_starts_with(int root, const std::vector<std::string> &path, int prefix_root,
                      const std::vector<std::string> &prefix) {
    if (root != prefix_root || prefix.size() > path.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (!same_name(path[i], prefix[i])) return false;
    }
    return true;
}

// Where the value stands in the file as a merge of the file alone would see it.
struct ValueLocation {
    bool value_found = false;
    size_t value_first = 0, value_last = 0;
    RegValueForm form = REG_FORM_STRING;
    std::string name_in_file;  // the name as this file spells it, kept when its lines are rewritten
    DWORD type_in_file = REG_NONE;
    std::string data_in_file;
    bool section_found = false;
    size_t section_last = 0;  // last line of the key's last live section
};

ValueLocation locate_value(const RegFileEvent &event, int root, const std::vector<std::string> &key,
                           const std::string &name, ValueLocation location, bool *in_target) {
    switch (event.kind) {
        case REG_EVENT_SECTION:
            *in_target = event.root == root && event.key->size() == key.size() &&
                         path_starts_with(root, key, event.root, *event.key);
            if (*in_target) {
                location.section_found = true;
                location.section_last = event.last_line;
            }
            break;
        case REG_EVENT_DELETE_KEY:
            *in_target = false;
            if (path_starts_with(root, key, event.root, *event.key)) location = ValueLocation();
            break;
        case REG_EVENT_UNKNOWN_ROOT:
            *in_target = false;
            break;
        case REG_EVENT_VALUE:
        case REG_EVENT_DELETE_VALUE:
            if (!*in_target) break;
            location.section_last = event.last_line;
            if (!same_name(event.name, name)) break;
            location.value_found = event.kind == REG_EVENT_VALUE;
            location.value_first = event.first_line;
            location.value_last = event.last_line;
            location.form = event.form;
            location.name_in_file = event.name;
            location.type_in_file = event.type;
            location.data_in_file = event.data;
            break;
    }
    return location;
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

std::string encode_lines(const std::vector<std::string> &lines, RegFileEncoding encoding,
                         const std::string &line_end, bool end_last_line) {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        out += encoding == REG_FILE_UTF16LE ? utf8_to_utf16le(lines[i]) : lines[i];
        if (i + 1 < lines.size() || end_last_line) out += line_end;
    }
    return out;
}

bool write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            if (written == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

bool read_all(int fd, std::string *bytes) {
    bytes->clear();
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) return true;
        bytes->append(buffer, static_cast<size_t>(got));
    }
}

// Blocks SIGINT, SIGTERM and SIGHUP for its lifetime (invariant 3).
class InterruptsBlocked {
public:
    InterruptsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

LONG replace_file(const std::string &path, const struct stat &old_file, const std::string &bytes) {
    InterruptsBlocked blocked;
    std::string temp = path + ".hivehound-XXXXXX";
    const int fd = mkstemp(&temp[0]);
    if (fd < 0) return report_failure(path, "write", errno);
    auto fail = [&](const char *what) {
        const int error = errno;
        close(fd);
        unlink(temp.c_str());
        return report_failure(path, what, error);
    };
    if (fchmod(fd, old_file.st_mode & 07777) != 0) return fail("write");
    if (fchown(fd, old_file.st_uid, old_file.st_gid) != 0) {
        // Only root may give a file away; anyone else's file stays theirs with the same mode.
    }
    if (!write_all(fd, bytes) || fsync(fd) != 0) return fail("write");
    if (close(fd) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        return report_failure(path, "write", error);
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temp.c_str());
        return report_failure(path, "replace", error);
    }
    const int directory = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
    return ERROR_SUCCESS;
}

LONG rewrite_locked(const std::string &path, const struct stat &held, const std::string &bytes, int root,
                    const std::vector<std::string> &key, const std::string &name, DWORD type,
                    const std::string &data, const DWORD *old_type, const std::string *old_data) {
    if (!reg_file_is_writable(path)) return ERROR_ACCESS_DENIED;  // the file's mode may have changed since loading
    RegFileLayout layout;
    RegFileError error;
    ValueLocation location;
    bool in_target = false;
    const bool parsed = reg_file_parse(
        bytes, &layout,
        [&](const RegFileEvent &event) { location = locate_value(event, root, key, name, location, &in_target); },
        &error);
    if (!parsed) {
        fprintf(stderr, "%s:%zu: %s (the file was changed by someone else and is left as it is)\n", path.c_str(),
                error.line, error.reason.c_str());
        return ERROR_WRITE_FAULT;
    }
    if (!location.value_found && (old_data || !location.section_found)) return ERROR_FILE_NOT_FOUND;
    if (location.value_found && old_data && (location.type_in_file != *old_type || location.data_in_file != *old_data)) {
        fprintf(stderr, "hivehound: %s: value \"%s\" was changed by another program after it was read; its new data "
                        "are kept and this change is not written\n", path.c_str(), name.c_str());
        return ERROR_WRITE_FAULT;
    }

    const RegValueForm form = choose_form(location.value_found, location.form, type, data);
    const std::vector<std::string> lines =
        value_lines(location.value_found ? location.name_in_file : name, type, data, layout.version, form);
    std::string updated;
    if (location.value_found) {
        const RegFileLine &first = layout.lines[location.value_first];
        const RegFileLine &last = layout.lines[location.value_last];
        const bool ended = last.eol_length > 0;
        updated = bytes.substr(0, first.offset) +
                  encode_lines(lines, layout.encoding, style_line_end(bytes, layout, location.value_last), ended) +
                  bytes.substr(last.offset + last.length);
    } else {
        const RegFileLine &after = layout.lines[location.section_last];
        const std::string line_end = style_line_end(bytes, layout, location.section_last);
        const size_t split = after.offset + after.length;
        const bool at_unended_end = after.eol_length == 0;
        updated = bytes.substr(0, split) + (at_unended_end ? line_end : std::string()) +
                  encode_lines(lines, layout.encoding, line_end, !at_unended_end) + bytes.substr(split);
    }
    return replace_file(path, held, updated);
}

}  // namespace

bool reg_file_is_writable(const std::string &path) {
    struct stat file;
    struct statvfs file_system;
    if (stat(path.c_str(), &file) != 0 || (file.st_mode & 0222) == 0) return false;
    if (access(path.c_str(), W_OK) != 0) return false;
    char resolved[PATH_MAX];
    const std::string real = realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    if (access(directory_of(real).c_str(), W_OK) != 0) return false;
    if (statvfs(real.c_str(), &file_system) == 0 && (file_system.f_flag & ST_RDONLY)) return false;
    return true;
}

LONG reg_file_write_value(const std::string &path, int root, const std::vector<std::string> &key,
                          const std::string &name, DWORD type, const std::string &data, const DWORD *old_type,
                          const std::string *old_data) {
    char resolved[PATH_MAX];
    const std::string real = realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    for (int attempt = 0; attempt < LOCK_RETRY_LIMIT; ++attempt) {
        const int fd = open(real.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return report_failure(path, "open", errno);
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                close(fd);
                return report_failure(path, "lock", error);
            }
        }
        struct stat held, named;
        if (fstat(fd, &held) != 0 || stat(real.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            close(fd);  // another run replaced the file meanwhile: lock the new one
            continue;
        }
        std::string bytes;
        if (!read_all(fd, &bytes)) {
            const int error = errno;
            close(fd);
            return report_failure(path, "read", error);
        }
        const LONG status = rewrite_locked(real, held, bytes, root, key, name, type, data, old_type, old_data);
        close(fd);  // releases the lock, after the rename
        return status;
    }
    fprintf(stderr, "hivehound: cannot write %s: it keeps being replaced by another program\n", path.c_str());
    return ERROR_WRITE_FAULT;
}
