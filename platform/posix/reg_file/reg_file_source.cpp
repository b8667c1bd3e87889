// The .reg file source: loads a file into the tree and writes values back into it.
//
// Loading parses the file twice: once only to find syntax errors (a broken file contributes nothing), then
// to merge. Nothing of the file is kept in memory afterwards but its name, so a search costs no more memory
// than the tree. The first write parses the file again into an index of where each value's lines stand
// (reg_file_write.cpp); later writes reuse it while the file is the one this run last read or wrote, and
// parse it anew when another program has changed it. Accepted changes wait in that image until the commit
// policy (commit/commit_policy.h) has them written, all at once.
//
// Roots: a [HKEY_CLASSES_ROOT\...] section fills HKEY_LOCAL_MACHINE\SOFTWARE\Classes, as importing the
// file on Windows does (the registry layer serves HKEY_CLASSES_ROOT from there). A change to a key below it
// is written in the spelling that the file uses for that key's last section, or else in the other one.
//
// Access: when the file cannot be written (see reg_file_is_writable), every key that it names in a section
// and every key that gets a value from it opens for reading only, whatever other files add to that key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <unordered_set>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/reg_file/reg_file.h"
#include "platform/posix/tree/registry_source.h"

namespace {

// FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch is 11644473600 seconds later.
const uint64_t FILETIME_UNIX_EPOCH = 116444736000000000ull;

// Where the keys of HKEY_CLASSES_ROOT lie below HKEY_LOCAL_MACHINE.
const char *const CLASSES_PATH[] = {"SOFTWARE", "Classes"};
const size_t CLASSES_DEPTH = 2;

// The key that a section's path starts from: its root, or for HKEY_CLASSES_ROOT the machine's classes key,
// made when `create` is set (else null when it is missing).
RegistryKey *section_base(RegistryTree &tree, int root, bool create) {
    if (root != ROOT_CLASSES_ROOT) return tree.roots[root];
    RegistryKey *key = tree.roots[ROOT_LOCAL_MACHINE];
    for (const char *part : CLASSES_PATH) key = create ? key_add_child(key, part) : key ? key_find_child(key, part) : nullptr;
    return key;
}

// True when `parts`, a path below HKEY_LOCAL_MACHINE, lies below its classes key.
bool is_below_classes(int root, const std::vector<std::string> &parts) {
    if (root != ROOT_LOCAL_MACHINE || parts.size() < CLASSES_DEPTH) return false;
    for (size_t i = 0; i < CLASSES_DEPTH; ++i)
        if (upper_ascii(parts[i]) != upper_ascii(CLASSES_PATH[i])) return false;
    return true;
}

// regedit's export of a whole Windows machine is about half a gigabyte; a file eight times that is no export.
const uint64_t REG_FILE_SIZE_LIMIT_BYTES = 4ull << 30;

// Opens `path` for loading: a regular file of at most REG_FILE_SIZE_LIMIT_BYTES. Anything else (a device
// such as /dev/zero that never ends, a FIFO that would block, a directory) is refused before a byte is read;
// *reason then says why. O_NONBLOCK keeps a FIFO swapped in after the stat() from blocking the open.
int open_registry_file(const std::string &path, struct stat *info, std::string *reason) {
    if (stat(path.c_str(), info) != 0) {
        *reason = strerror(errno);
        return -1;
    }
    const int fd = S_ISREG(info->st_mode) ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (S_ISREG(info->st_mode) && (fd < 0 || fstat(fd, info) != 0)) {
        *reason = strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    if (S_ISDIR(info->st_mode)) {
        *reason = strerror(EISDIR);
    } else if (!S_ISREG(info->st_mode)) {
        *reason = "not a regular file (a device, a pipe or a socket); only .reg files are read";
    } else if (static_cast<uint64_t>(info->st_size) > REG_FILE_SIZE_LIMIT_BYTES) {
        *reason = "larger than 4 GiB, which no registry export is; it is not read";
    } else {
        return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
}

bool read_file(int fd, size_t size, std::string *bytes, int *error) {
    bytes->resize(size);
    size_t done = 0;
    while (done < size) {
        const ssize_t got = read(fd, &(*bytes)[done], size - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            *error = errno;
            return false;
        }
        if (got == 0) break;  // the file shrank meanwhile
        done += static_cast<size_t>(got);
    }
    bytes->resize(done);
    return true;
}

class RegFileSource : public RegistrySource {
public:
    explicit RegFileSource(std::string path) : path_(std::move(path)) {}

    const std::string &name() const override { return path_; }
    bool writable() const override { return writable_; }

    bool load(RegistryTree &tree) override {
        // Running out of memory is a failure of this file alone, reported like any other.
        try {
            return load_file(tree);
        } catch (const std::bad_alloc &) {
            fprintf(stderr, "hivehound: cannot load registry file %s: out of memory\n", path_.c_str());
            return false;
        }
    }

    LONG write_value(const RegistryKey &key, const std::string &name, DWORD type, const std::string &data,
                     const RegistryValue *loaded) override {
        try {
            std::string scratch;
            const std::string loaded_data = loaded ? std::string(value_data(*loaded, &scratch)) : std::string();
            const LONG status = accept_change(key, name, type, data, loaded ? &loaded->type : nullptr,
                                              loaded ? &loaded_data : nullptr);
            if (status == ERROR_SUCCESS) commit_policy_pending(this);
            return status;
        } catch (const std::bad_alloc &) {
            fprintf(stderr, "hivehound: cannot write %s: out of memory\n", path_.c_str());
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }

    bool commit_pending() override {
        bool written = false;
        try {
            written = reg_file_commit(path_, &image_);
        } catch (const std::bad_alloc &) {
            fprintf(stderr, "hivehound: cannot write %s: out of memory; the changes accepted since the last write "
                            "are not in it\n", path_.c_str());
            image_ = RegFileImage();
        }
        if (!written) registry_note_failure();
        return written;
    }

    bool has_pending() const override { return !image_.pending.empty(); }

private:
    // A key below the machine's classes key may stand in the file in either spelling; only a value that the
    // first does not hold is looked for in the second, so that a change by another program is still found.
    LONG accept_change(const RegistryKey &key, const std::string &name, DWORD type, const std::string &data,
                       const DWORD *old_type, const std::string *old_data) {
        const std::vector<std::string> parts = key_path_parts(&key);
        if (!is_below_classes(key.root, parts))
            return reg_file_accept_change(path_, key.root, parts, name, type, data, old_type, old_data, &image_);
        const std::vector<std::string> below(parts.begin() + CLASSES_DEPTH, parts.end());
        const bool classes_first = classes_spelled_.count(&key) != 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool as_classes = (attempt == 0) == classes_first;
            const LONG status = as_classes ? reg_file_accept_change(path_, ROOT_CLASSES_ROOT, below, name, type, data,
                                                                    old_type, old_data, &image_)
                                           : reg_file_accept_change(path_, key.root, parts, name, type, data,
                                                                    old_type, old_data, &image_);
            if (status != ERROR_FILE_NOT_FOUND) return status;
        }
        return ERROR_FILE_NOT_FOUND;
    }

    bool load_file(RegistryTree &tree) {
        struct stat info;
        std::string reason;
        const int fd = open_registry_file(path_, &info, &reason);
        if (fd < 0) {
            fprintf(stderr, "hivehound: cannot read registry file %s: %s\n", path_.c_str(), reason.c_str());
            return false;
        }
        std::string bytes;
        int error = 0;
        const bool read_ok = read_file(fd, static_cast<size_t>(info.st_size), &bytes, &error);
        close(fd);
        if (!read_ok) {
            fprintf(stderr, "hivehound: cannot read registry file %s: %s\n", path_.c_str(), strerror(error));
            return false;
        }
        RegFileError syntax;
        if (!reg_file_parse(bytes, nullptr, {}, &syntax)) {
            fprintf(stderr, "%s:%zu: %s\n", path_.c_str(), syntax.line, syntax.reason.c_str());
            return false;
        }
        writable_ = reg_file_is_writable(path_);
        modified_ = FILETIME_UNIX_EPOCH + static_cast<uint64_t>(info.st_mtim.tv_sec) * 10000000u +
                    static_cast<uint64_t>(info.st_mtim.tv_nsec) / 100u;
        RegistryKey *current = nullptr;
        reg_file_parse(bytes, nullptr, [&](const RegFileEvent &event) { current = merge(tree, current, event); },
                       &syntax);
        return true;
    }

    RegistryKey *merge(RegistryTree &tree, RegistryKey *current, const RegFileEvent &event) {
        switch (event.kind) {
            case REG_EVENT_SECTION: {
                RegistryKey *key = section_base(tree, event.root, true);
                for (const std::string &part : *event.key) key = key_add_child(key, part);
                if (event.root == ROOT_CLASSES_ROOT)
                    classes_spelled_.insert(key);
                else if (!classes_spelled_.empty())
                    classes_spelled_.erase(key);
                key->section_source = this;
                key->last_write_time = modified_;
                if (!writable_ && key->access == KEY_ACCESS_FULL) key->access = KEY_ACCESS_READ_ONLY;
                return key;
            }
            case REG_EVENT_DELETE_KEY: {
                RegistryKey *key = section_base(tree, event.root, false);
                if (event.key->empty()) {
                    fprintf(stderr, "%s:%zu: a root key cannot be deleted; the line is ignored\n", path_.c_str(),
                            event.first_line + 1);
                    return nullptr;
                }
                for (size_t i = 0; key && i + 1 < event.key->size(); ++i) key = key_find_child(key, (*event.key)[i]);
                if (key) key_delete_child(key, event.key->back());
                return nullptr;
            }
            case REG_EVENT_UNKNOWN_ROOT:
                // Said once for each root name: a whole-registry export has thousands of HKEY_CURRENT_CONFIG
                // sections, and one line tells all.
                if (unknown_roots_.insert(upper_ascii(event.name)).second) {
                    fprintf(stderr, "%s:%zu: unknown root key %s; its sections are skipped\n", path_.c_str(),
                            event.first_line + 1, event.name.c_str());
                }
                return nullptr;
            case REG_EVENT_VALUE:
                key_set_value(current, event.name, event.type, event.data, this);
                if (!writable_ && current->access == KEY_ACCESS_FULL) current->access = KEY_ACCESS_READ_ONLY;
                return current;
            case REG_EVENT_DELETE_VALUE:
                key_delete_value(current, event.name);
                return current;
        }
        return current;
    }

    std::string path_;
    RegFileImage image_;  // the file as the last write saw it; built at the first write
    std::set<std::string> unknown_roots_;
    // Keys whose last section in this file was spelled [HKEY_CLASSES_ROOT\...]. An entry may outlive its
    // key (a later [-key] line); it then only decides which spelling a write tries first.
    std::unordered_set<const RegistryKey *> classes_spelled_;
    bool writable_ = false;
    uint64_t modified_ = 0;
};

}  // namespace

std::unique_ptr<RegistrySource> registry_source_open(const std::string &location) {
    return std::make_unique<RegFileSource>(location);
}
