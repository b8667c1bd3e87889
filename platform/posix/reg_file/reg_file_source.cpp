// The .reg file source: loads a file into the tree and writes values back into it.
//
// Loading maps the file and parses it once into staging that is committed to the tree only when the whole
// file is valid (reg_file_load.cpp), so a broken file contributes nothing. The mapping stays while the
// source lives, since data that no search reads are left in it. The first write indexes where each value's
// lines stand (reg_file_index.cpp), from that mapping by a quick scan while the file is still the one
// loaded; a run that is going to write starts that scan beside its walk (prepare_for_changes), and the
// changes that come before it is ready, where its check cannot refuse them, are accepted at once and
// checked once it is (may_wait, check_held_changes). Later writes reuse the index while the file is the one
// this run last read or wrote, and parse the file anew when another program has changed it. Accepted
// changes wait in that image until the commit policy (commit/commit_policy.h) has them written, all at once.
//
// Roots: a [HKEY_CLASSES_ROOT\...] section fills HKEY_LOCAL_MACHINE\SOFTWARE\Classes, as importing the
// file on Windows does (the registry layer serves HKEY_CLASSES_ROOT from there). A change to a key below it
// is written in the spelling that the file uses for that key's last section, or else in the other one.
//
// Access: when the file cannot be written (CommitTarget::write_refusal), every key that it names in a section
// and every key that gets a value from it opens for reading only, whatever other files add to that key.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <unordered_set>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/reg_file/file_mapping.h"
#include "platform/posix/reg_file/reg_file.h"
#include "platform/posix/registry_seam.h"
#include "platform/posix/tree/registry_source.h"

namespace {

const size_t CLASSES_DEPTH = 2;

// True when `parts`, a path below HKEY_LOCAL_MACHINE, lies below its classes key.
bool is_below_classes(int root, const std::vector<std::string> &parts) {
    if (root != ROOT_LOCAL_MACHINE || parts.size() < CLASSES_DEPTH) return false;
    for (size_t i = 0; i < CLASSES_DEPTH; ++i)
        if (upper_ascii(parts[i]) != upper_ascii(CLASSES_PATH[i])) return false;
    return true;
}

// regedit's export of a whole Windows machine is about half a gigabyte; a file eight times that is no export.
const uint64_t REG_FILE_SIZE_LIMIT_BYTES = 4ull << 30;

// Pins `path` in *target and opens it for loading: a regular file of at most REG_FILE_SIZE_LIMIT_BYTES.
// Anything else (a device such as /dev/zero that never ends, a FIFO that would block, a directory) is refused
// before a byte is read; *reason then says why. O_NONBLOCK keeps a FIFO swapped in after the stat from
// blocking the open. The file opened is the one the target remembers.
int open_registry_file(const std::string &path, CommitTarget *target, struct stat *info, std::string *reason) {
    int error = target->pin(path);
    if (error == 0) error = target->stat_file(info);
    if (error != 0) {
        *reason = strerror(error);
        return -1;
    }
    const int fd = S_ISREG(info->st_mode) ? target->open_file(O_RDONLY | O_NONBLOCK) : -1;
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
        target->remember(*info);
        return fd;
    }
    if (fd >= 0) close(fd);
    return -1;
}

class RegFileSource : public RegistrySource {
public:
    explicit RegFileSource(std::string path) : path_(std::move(path)) {}
    ~RegFileSource() override {
        reg_file_image_settle(&image_);  // its tasks read the mapping
        file_mapping_close(&mapping_);
    }

    const std::string &name() const override { return path_; }
    bool writable() const override { return writable_; }

    bool load(RegistryTree &tree) override {
        // Running out of memory is a failure of this file alone, reported like any other.
        try {
            return load_file(tree);
        } catch (const std::bad_alloc &) {
            fprintf(stderr, "hivehound: cannot load registry file %s: out of memory\n", path_.c_str());
            if (!committing_) return false;
            // Part of the file is in the tree already, and its values may point into the mapping and name
            // this source: it must stay, and the run is marked failed.
            registry_note_failure();
            return true;
        }
    }

    void decode_value_data(const RegistryValue &value, std::string *out) const override {
        reg_file_decode_data(value, out);
        if (file_mapping_cut_short(mapping_)) note_cut_short();
    }

    LONG write_value(const RegistryKey &key, const std::string &name, DWORD type, const std::string &data,
                     const RegistryValue *loaded) override {
        try {
            std::string scratch;
            const std::string loaded_data = loaded ? std::string(value_data(*loaded, &scratch)) : std::string();
            if (may_wait(loaded, name, data)) {
                held_.push_back(HeldChange{target_of(key), name, type, data, loaded->type, loaded_data, {}});
                held_.back().tickets.push_back(commit_policy_pending(this));
                return ERROR_SUCCESS;
            }
            check_held_changes();
            RegFileChange *accepted = nullptr;
            const LONG status = accept_change(target_of(key), name, type, data, loaded ? &loaded->type : nullptr,
                                              loaded ? &loaded_data : nullptr, &accepted);
            if (status == ERROR_SUCCESS) {
                const uint64_t ticket = commit_policy_pending(this);
                if (accepted) accepted->tickets.push_back(ticket);
            }
            return status;
        } catch (const std::bad_alloc &) {
            fprintf(stderr, "hivehound: cannot write %s: out of memory\n", path_.c_str());
            return ERROR_NOT_ENOUGH_MEMORY;
        }
    }

    bool commit_pending() override {
        bool written = false;
        try {
            check_held_changes();
            written = reg_file_commit(&target_, path_, &image_);
        } catch (const std::bad_alloc &) {
            fprintf(stderr, "hivehound: cannot write %s: out of memory; the changes accepted since the last write "
                            "are not in it\n", path_.c_str());
            reg_file_image_settle(&image_);
            image_ = RegFileImage();
        }
        if (!written) registry_note_failure();
        return written;
    }

    void prepare_for_changes() override {
        if (!writable_) return;
        try {
            reg_file_prepare(&image_);
        } catch (const std::bad_alloc &) {
            // The first change indexes the file then, as it would without this.
        }
    }

    bool has_pending() const override { return !image_.pending.empty() || !held_.empty(); }
    uint64_t commit_size_bytes() const override { return mapping_.size; }

    void note_write_refusal() const override { target_.note_write_refusal(write_refusal_, path_); }
    // A file that could not be written when it was loaded has its keys open for reading only for the whole
    // run, even where it could be written now.
    std::string unwritable_reason() const override {
        const std::string now = target_.pinned() ? commit_refusal(target_) : "";
        return now.empty() && !writable_ ? "it could not be written when this run read it" : now;
    }

private:
    // Where a change goes: the key's path, and for a key below the machine's classes key the spelling that the
    // key's last section in this file used.
    struct ChangedKey {
        int root;
        std::vector<std::string> parts;
        bool classes_first;
    };

    ChangedKey target_of(const RegistryKey &key) const {
        return ChangedKey{key.root, key_path_parts(&key), classes_spelled_.count(&key) != 0};
    }

    // A key below the machine's classes key may stand in the file in either spelling; only a value that the
    // first does not hold is looked for in the second, so that a change by another program is still found.
    LONG accept_change(const ChangedKey &key, const std::string &name, DWORD type, const std::string &data,
                       const DWORD *old_type, const std::string *old_data, RegFileChange **accepted) {
        const std::vector<std::string> &parts = key.parts;
        if (!is_below_classes(key.root, parts))
            return reg_file_accept_change(&target_, path_, key.root, parts, name, type, data, old_type, old_data,
                                          &image_, accepted);
        const std::vector<std::string> below(parts.begin() + CLASSES_DEPTH, parts.end());
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool as_classes = (attempt == 0) == key.classes_first;
            const LONG status = as_classes ? reg_file_accept_change(&target_, path_, ROOT_CLASSES_ROOT, below, name,
                                                                    type, data, old_type, old_data, &image_, accepted)
                                           : reg_file_accept_change(&target_, path_, key.root, parts, name, type,
                                                                    data, old_type, old_data, &image_, accepted);
            if (status != ERROR_FILE_NOT_FOUND) return status;
        }
        return ERROR_FILE_NOT_FOUND;
    }

    // A change accepted before the index was ready (may_wait), as write_value was given it, to be checked.
    struct HeldChange {
        ChangedKey key;
        std::string name;
        DWORD type;
        std::string data;
        DWORD old_type;
        std::string old_data;
        std::vector<uint64_t> tickets;
    };

    // True when the change of an existing value may be accepted before the index that prepare_for_changes
    // began is ready, to be checked once it is (check_held_changes): only where that check cannot refuse it
    // while the file is the one loaded. The value is this file's, as loaded, and the file still is: so the
    // check finds its lines, in one spelling or the other, with the data that the tree holds; its text has no
    // odd byte for a rewrite to drop, and the new data and the name fit any form (reg_file_change_may_wait).
    // So a run prints and says exactly what it would if every change waited for the index; only a file
    // changed in place by another program meanwhile, within the resolution of its times, is found later.
    bool may_wait(const RegistryValue *loaded, const std::string &name, const std::string &data) const {
        return loaded && loaded->source_index == source_index_ && loaded->data_form != VALUE_DATA_IN_SOURCE &&
               !(loaded->source_flags & REG_FILE_ODD_TEXT_BYTE) &&
               reg_file_change_may_wait(target_, image_, name, data);
    }

    // Checks the held changes, in the order they came, as write_value would have: each one accepted becomes a
    // pending change with its tickets; one refused (another program's change, met only now) fails them.
    void check_held_changes() {
        std::vector<HeldChange> held;
        held.swap(held_);
        for (HeldChange &change : held) {
            LONG status = ERROR_NOT_ENOUGH_MEMORY;
            RegFileChange *accepted = nullptr;
            try {
                status = accept_change(change.key, change.name, change.type, change.data, &change.old_type,
                                       &change.old_data, &accepted);
                if (status == ERROR_SUCCESS && accepted)
                    accepted->tickets.insert(accepted->tickets.end(), change.tickets.begin(), change.tickets.end());
            } catch (const std::bad_alloc &) {
                fprintf(stderr, "hivehound: cannot write %s: out of memory\n", path_.c_str());
            }
            if (status != ERROR_SUCCESS)
                for (uint64_t ticket : change.tickets) commit_policy_change_failed(ticket, status);
        }
    }

    // Said once: another program cut the file short while this run read it, so data read from it since
    // (zero bytes in place of the rest) may be wrong or missing.
    void note_cut_short() const {
        if (cut_short_noted_) return;
        cut_short_noted_ = true;
        fprintf(stderr, "hivehound: registry file %s was cut short by another program while it was read; what "
                        "was read of it since may be missing\n", path_.c_str());
        registry_note_failure();
    }

    bool load_file(RegistryTree &tree) {
        struct stat info;
        std::string reason;
        const int fd = open_registry_file(path_, &target_, &info, &reason);
        if (fd < 0) {
            fprintf(stderr, "hivehound: cannot read registry file %s: %s\n", path_.c_str(), reason.c_str());
            return false;
        }
        // A file that its first line refuses costs that line, not a mapping and a parse of all of it.
        if (head_refuses(fd, static_cast<uint64_t>(info.st_size))) {
            close(fd);
            return false;
        }
        if (!file_mapping_open(fd, static_cast<size_t>(info.st_size), &mapping_)) {
            const int error = errno;
            close(fd);
            if (error == ENOMEM) throw std::bad_alloc();
            fprintf(stderr, "hivehound: cannot read registry file %s: %s\n", path_.c_str(), strerror(error));
            return false;
        }
        close(fd);
        const bool loaded = load_mapped(tree, info);
        if (file_mapping_cut_short(mapping_)) note_cut_short();
        return loaded;
    }

    // True when the head of the file says that it is no registry file, which is then reported as a parse of
    // the whole file would report it. A head that cannot be read decides nothing: the mapping will tell.
    bool head_refuses(int fd, uint64_t size) const {
        std::string head(static_cast<size_t>(std::min<uint64_t>(size, REG_FILE_HEAD_BYTES)), '\0');
        size_t got = 0;
        while (got < head.size()) {
            const ssize_t n = pread(fd, &head[got], head.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        head.resize(got);
        RegFileError error;
        if (!reg_file_head_refuses(head, size, &error)) return false;
        fprintf(stderr, "%s:%zu: %s\n", path_.c_str(), error.line, error.reason.c_str());
        return true;
    }

    bool load_mapped(RegistryTree &tree, const struct stat &info) {
        const std::string_view bytes(mapping_.bytes ? mapping_.bytes : "", mapping_.size);
        write_refusal_ = target_.write_refusal();
        writable_ = write_refusal_ == 0;
        const uint16_t source_index = tree_source_index(this);
        source_index_ = source_index;
        const RegFileLoadTarget target{&path_,           &tree,           this,      source_index, writable_,
                                       &unknown_roots_, &classes_spelled_, &committing_};
        RegFileError syntax;
        const bool loaded = reg_file_load_tuning.loader ? reg_file_load_tuning.loader(bytes, target, &syntax)
                                                        : reg_file_load(bytes, target, &syntax) == REG_FILE_LOADED;
        if (!loaded) {
            fprintf(stderr, "%s:%zu: %s\n", path_.c_str(), syntax.line, syntax.reason.c_str());
            return false;
        }
        reg_file_image_loaded(&image_, bytes, info);
        return true;
    }

    std::string path_;
    CommitTarget target_;  // where the file was loaded: every write goes there (file_commit.h)
    int write_refusal_ = 0;  // why the file could not be written when it was loaded, or 0
    // The file as loaded, mapped for as long as the source lives: values that no search reads keep their
    // data there (see reg_file_load.cpp). Another program that truncates the file in place meanwhile (not
    // one that replaces it, as editors and this tool's writer do) leaves zero bytes to read (file_mapping.h).
    FileMapping mapping_;
    mutable bool cut_short_noted_ = false;
    bool committing_ = false;  // set once the load has begun to change the tree
    RegFileImage image_;  // the file as the last write saw it; built at the first write
    std::vector<HeldChange> held_;  // accepted before the index was ready, in order (may_wait)
    uint16_t source_index_ = 0;  // the tree's number for this source, once loaded
    std::set<std::string> unknown_roots_;
    // Keys whose last section in this file was spelled [HKEY_CLASSES_ROOT\...]. An entry may outlive its
    // key (a later [-key] line); it then only decides which spelling a write tries first.
    std::unordered_set<const RegistryKey *> classes_spelled_;
    bool writable_ = false;
};

}  // namespace

std::unique_ptr<RegistrySource> registry_source_open(const std::string &location) {
    return std::make_unique<RegFileSource>(location);
}
