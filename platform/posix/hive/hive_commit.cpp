// Committing this run's changes into a hive file, safely against crashes, signals and other runs.
//
// libhivex's own commit truncates the file and rewrites it in place without a flush, so a crash or a full
// disk in the middle leaves a broken hive. Here libhivex writes a new file beside the hive instead.
//
// Invariants (those of commit/file_commit.h, whose lock and temporary files this shares with .reg files):
//  1. At every moment the hive's path names a whole hive: the old file until rename(2), the new one after
//     it. A crash at any point, SIGKILL or power loss included, leaves the old or the new file, never a mix;
//     it may leave a "<hive>.hivehound-XXXXXX" file beside it, which is not the hive and which the next
//     writer removes.
//  2. The new file is complete and fsynced before the rename, and the folder is fsynced after it, so a commit
//     that returned true survives a crash. Changes accepted since the last commit live only in this run's
//     memory: a SIGKILL or a power cut loses those, at most about a second's worth, and never the hive.
//  3. SIGINT, SIGTERM and SIGHUP stay blocked while the new file exists and is not yet renamed; one that
//     arrives meanwhile is delivered afterwards.
//  4. Commits serialise on the exclusive lock of "<hive>.hivehound-lock", which other runs take too. Under
//     it the writer reads the hive as it is now and applies the changes to that: a run never writes from a
//     stale copy, and two runs lose none of each other's changes.
//  5. A change is applied only while the file still holds the value as this run read it (same type, same
//     bytes; absent for a value this run created). Otherwise another program changed it: its data stay, and
//     the change is reported on standard error and counts as a failure of the run. Every change that is not
//     written fails its ticket with the commit policy, with the status that says why.
//  6. The new file gets the old one's mode and, where allowed, its owner and group. A hive with other hard
//     links is refused unless HIVEHOUND_SPLIT_LINKS=1.
//  7. The hive is read again as a search reads it (hive_image.h): a dirty one with its transaction logs
//     replayed. One that cannot be recovered whole (its replay stops early, its base block is damaged) is not
//     written. The new file is a clean primary: equal sequence numbers, a fresh checksum. Windows ignores the
//     logs of a clean primary, so the logs beside it, which are left as they are, no longer apply.
//  8. The new file's last-written time, and that of every key whose values changed, is the commit's time,
//     as Windows sets them.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/commit/file_commit.h"
#include "platform/posix/hive/hive_image.h"
#include "platform/posix/hive/hive_store.h"
#include "platform/posix/tree/registry_tree.h"
#include "platform/posix/tree/registry_source.h"

namespace {

std::string key_text(const std::vector<std::string> &key) {
    std::string text;
    for (const std::string &part : key) text += "\\" + part;
    return text.empty() ? "\\" : text;
}

bool fail(const std::string &path, const char *what, int error) {
    fprintf(stderr, "hivehound: cannot %s %s: %s\n", what, path.c_str(), strerror(error));
    registry_note_failure();
    return false;
}

// `status`: what the change's outcome says (registry_change_status).
void conflict(const std::string &path, const HivePendingChange &change, const char *how, LONG status) {
    fprintf(stderr, "hivehound: %s: value \"%s\" of key %s %s; this change is not written\n", path.c_str(),
            change.name.c_str(), key_text(change.key).c_str(), how);
    registry_note_failure();
    commit_policy_change_failed(change.ticket, status);
}

// One value of a key as it will be stored again.
struct StoredValue {
    std::string name;
    std::string upper_name;
    DWORD type = REG_NONE;
    std::string raw;
};

// The values of `node` in stored order; false when libhivex cannot read one of them.
bool read_values(hive_h *hive, hive_node_h node, std::vector<StoredValue> *values) {
    hive_value_h *list = hivex_node_values(hive, node);
    if (!list) return false;
    bool ok = true;
    for (hive_value_h *at = list; ok && *at; ++at) {
        char *name = hivex_value_key(hive, *at);
        hive_type type;
        size_t length = 0;
        char *raw = name ? hivex_value_value(hive, *at, &type, &length) : nullptr;
        if (raw) {
            values->push_back(StoredValue{name, upper_ascii(name), hive_type_number(&type), std::string(raw, length)});
        } else {
            ok = false;
        }
        free(name);
        free(raw);
    }
    free(list);
    return ok;
}

// Applies the changes of one key, in their order, to its value list and stores the list once: libhivex
// writes every value of a key anew whenever one changes (and never reuses the cells it leaves), so one
// store per key and commit keeps the hive's growth to one copy of each changed key's values.
size_t apply_key_changes(hive_h *hive, const std::string &path, const std::vector<const HivePendingChange *> &changes,
                         std::vector<hive_node_h> *changed_nodes) {
    const std::vector<std::string> &key = changes.front()->key;
    hive_node_h node = hivex_root(hive);
    for (size_t i = 0; node && i < key.size(); ++i) node = hivex_node_get_child(hive, node, key[i].c_str());
    std::vector<StoredValue> values;
    const char *refusal = nullptr;
    LONG refusal_status = ERROR_SUCCESS;
    if (!node) {
        refusal = "is in a key that another program deleted";
        refusal_status = ERROR_FILE_NOT_FOUND;
    } else if (!read_values(hive, node, &values)) {
        refusal = "is in a key that libhivex cannot read whole";
        refusal_status = ERROR_REGISTRY_CORRUPT;
    } else {
        for (const StoredValue &value : values) {
            if (value.raw.size() > HIVE_CELL_DATA_LIMIT_BYTES) {
                refusal = "is in a key that now holds data that libhivex would store again in a form Windows does "
                          "not read back";
                refusal_status = ERROR_NOT_SUPPORTED;
            }
        }
    }
    if (refusal) {
        for (const HivePendingChange *change : changes) conflict(path, *change, refusal, refusal_status);
        return 0;
    }
    size_t applied = 0;
    for (const HivePendingChange *change : changes) {
        const std::string upper = upper_ascii(change->name);
        auto stored = std::find_if(values.begin(), values.end(),
                                   [&](const StoredValue &value) { return value.upper_name == upper; });
        const bool as_read = stored == values.end()
                                 ? !change->had_old
                                 : change->had_old && stored->type == change->old_type && stored->raw == change->old_raw;
        if (!as_read) {
            conflict(path, *change, "was changed by another program after it was read; its new data are kept and",
                     ERROR_WRITE_FAULT);
            continue;
        }
        if (stored == values.end()) {
            values.push_back(StoredValue{change->name, upper, change->type, change->raw});
        } else {
            stored->type = change->type;
            stored->raw = change->raw;
        }
        ++applied;
    }
    if (applied == 0) return 0;
    std::vector<hive_set_value> list(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        list[i].key = &values[i].name[0];
        list[i].len = values[i].raw.size();
        list[i].value = &values[i].raw[0];
        hive_type_set(&list[i].t, values[i].type);
    }
    if (hivex_node_set_values(hive, node, list.size(), list.data(), 0) != 0) {
        const int error = errno;
        fprintf(stderr, "hivehound: %s: libhivex cannot store the values of key %s: %s\n", path.c_str(),
                key_text(key).c_str(), strerror(error));
        registry_note_failure();
        for (const HivePendingChange *change : changes) commit_policy_change_failed(change->ticket, commit_status_from_errno(error));
        return 0;
    }
    changed_nodes->push_back(node);
    return applied;
}

// Applies what still applies, key by key in the order each key was first changed; returns how many
// changes were applied.
size_t apply_changes(hive_h *hive, const std::string &path, const std::vector<HivePendingChange> &pending,
                     std::vector<hive_node_h> *changed_nodes) {
    std::vector<std::vector<const HivePendingChange *>> by_key;
    std::map<std::string, size_t> key_index;
    for (const HivePendingChange &change : pending) {
        std::string upper;
        for (const std::string &part : change.key) upper += upper_ascii(part) + '\\';
        const auto found = key_index.emplace(upper, by_key.size());
        if (found.second) by_key.emplace_back();
        by_key[found.first->second].push_back(&change);
    }
    size_t applied = 0;
    for (const auto &changes : by_key) applied += apply_key_changes(hive, path, changes, changed_nodes);
    return applied;
}

// Now as a FILETIME: 100 ns since 1601-01-01 UTC.
uint64_t filetime_now() {
    const uint64_t SECONDS_1601_TO_1970 = 11644473600ull;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<uint64_t>(now.tv_sec) + SECONDS_1601_TO_1970) * 10000000ull +
           static_cast<uint64_t>(now.tv_nsec) / 100;
}

bool write_le64(int fd, uint64_t value, off_t at) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    return pwrite(fd, bytes, sizeof bytes, at) == static_cast<ssize_t>(sizeof bytes);
}

// Sets the last-write time of each changed key (its key cell's timestamp, 8 bytes after the cell's start,
// which is the node's offset in the file) and the base block's last-written time, then the base block's
// checksum, in the file libhivex has just written; libhivex sets none of them.
bool stamp_times(int fd, const std::vector<hive_node_h> &changed_nodes) {
    const size_t KEY_CELL_TIME_OFFSET = 8;
    const size_t BASE_BLOCK_TIME_OFFSET = 12;
    const uint64_t now = filetime_now();
    for (hive_node_h node : changed_nodes) {
        if (!write_le64(fd, now, static_cast<off_t>(node + KEY_CELL_TIME_OFFSET))) return false;
    }
    unsigned char block[HIVE_LOG_BASE_BLOCK_BYTES];
    if (!write_le64(fd, now, BASE_BLOCK_TIME_OFFSET) || pread(fd, block, sizeof block, 0) != static_cast<ssize_t>(sizeof block))
        return false;
    const uint32_t checksum = hive_base_block_checksum(block);
    unsigned char stored[4];
    for (int i = 0; i < 4; ++i) stored[i] = static_cast<unsigned char>(checksum >> (8 * i));
    return pwrite(fd, stored, sizeof stored, HIVE_BASE_BLOCK_CHECKSUM_OFFSET) == static_cast<ssize_t>(sizeof stored);
}

// Writes the hive held by `hive` to a new file beside `real` and renames it over; see the invariants. On
// failure *status says why.
bool replace_hive(hive_h *hive, const std::string &real, const struct stat &old,
                  const std::vector<hive_node_h> &changed_nodes, LONG *status) {
    std::string temporary = real + ".hivehound-XXXXXX";
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        *status = commit_status_from_errno(errno);
        return fail(real, "create a new file beside", errno);
    }
    auto give_up = [&](const char *what, int error) {
        close(fd);
        unlink(temporary.c_str());
        *status = commit_status_from_errno(error);
        return fail(real, what, error);
    };
    // Held until the rename: a temporary file whose flock can be taken is a dead writer's, to be removed.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return give_up("lock a new file beside", errno);
    if (hivex_commit(hive, temporary.c_str(), 0) != 0) return give_up("write a new copy of", errno);
    if (!stamp_times(fd, changed_nodes)) return give_up("write a new copy of", errno);
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Neither root nor a member of the hive's group: the new file has this process's group.
    }
    if (fchmod(fd, old.st_mode & 07777) != 0) return give_up("keep the mode of", errno);
    if (fsync(fd) != 0) return give_up("flush a new copy of", errno);
    if (rename(temporary.c_str(), real.c_str()) != 0) return give_up("replace", errno);
    close(fd);
    const int folder = ::open(commit_folder_of(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

}  // namespace

bool hive_commit_changes(const std::string &path, const std::vector<HivePendingChange> &pending) {
    const std::string real = commit_resolved_path(path);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigprocmask(SIG_BLOCK, &blocked, &previous);

    bool ok = false;
    LONG failure = ERROR_WRITE_FAULT;  // of every change, when the commit as a whole fails
    CommitLock lock;
    struct stat old;
    if (const int error = lock.acquire(real)) {
        failure = commit_status_from_errno(error);
        fail(real, "lock", error);
    } else if (commit_remove_stale_temporaries(real), stat(real.c_str(), &old) != 0) {
        failure = commit_status_from_errno(errno);
        fail(real, "read again before writing", errno);
    } else if (old.st_nlink > 1 && !commit_may_split_links()) {
        fprintf(stderr, "hivehound: %s has other hard links, which would keep the old hive; this run's changes "
                        "are not written (set HIVEHOUND_SPLIT_LINKS=1 to write it anyway)\n", real.c_str());
        registry_note_failure();
        failure = ERROR_ACCESS_DENIED;
    } else {
        HiveImage image;
        std::string reason;
        hive_h *hive = nullptr;
        if (!hive_image_load(real, true, &image, &reason)) {
            fprintf(stderr, "hivehound: cannot read %s again before writing: %s\n", real.c_str(), reason.c_str());
            registry_note_failure();
        } else if (!hive_image_writable(image)) {
            std::string why;
            for (const std::string &note : hive_image_notes(image)) why += (why.empty() ? "" : "; ") + note;
            fprintf(stderr, "hivehound: %s: the hive can no longer be recovered whole (%s); this run's changes are not "
                            "written\n", real.c_str(), why.c_str());
            registry_note_failure();
            failure = ERROR_REGISTRY_CORRUPT;
        } else if ((hive = hive_image_open(image.bytes, HIVEX_OPEN_WRITE)) == nullptr) {
            failure = commit_status_from_errno(errno);
            fail(real, "read again before writing", errno);
        } else {
            std::string().swap(image.bytes);  // libhivex holds its own copy now
            std::vector<hive_node_h> changed_nodes;
            const size_t applied = apply_changes(hive, real, pending, &changed_nodes);
            const bool replaced = applied == 0 || replace_hive(hive, real, old, changed_nodes, &failure);
            ok = replaced && applied == pending.size();
            if (replaced) failure = ERROR_SUCCESS;  // the changes not applied have failed on their own
            hivex_close(hive);
        }
    }
    // A change that failed on its own keeps its reason; the others share the commit's.
    if (failure != ERROR_SUCCESS) {
        for (const HivePendingChange &change : pending) commit_policy_change_failed(change.ticket, failure);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}
