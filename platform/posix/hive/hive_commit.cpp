// Committing this run's changes into a hive file, safely against crashes, signals and other runs.
//
// libhivex's own commit truncates the file and rewrites it in place without a flush, so a crash or a full
// disk in the middle leaves a broken hive. Here libhivex writes a new file beside the hive instead.
//
// Invariants (those of commit/file_commit.h, whose pinning, lock, temporary files and replacement this shares
// with .reg files):
//  1. At every moment the hive's path names a whole hive: the old file until rename(2), the new one after
//     it. A crash at any point, SIGKILL or power loss included, leaves the old or the new file, never a mix;
//     it may leave a "<hive>.hivehound-XXXXXX" file beside it, which is not the hive and which the next
//     writer removes.
//  2. The new file is complete and fsynced before the rename, and the folder is fsynced after it, so a commit
//     that returned true survives a crash. Changes accepted since the last commit live only in this run's
//     memory: a SIGKILL or a power cut loses those, at most about a second's worth, and never the hive.
//  3. SIGINT, SIGTERM and SIGHUP stay blocked while the new file exists and is not yet renamed; one that
//     arrives meanwhile is delivered afterwards. One that arrives while the commit waits for another run's
//     lock ends the wait at once: this commit writes nothing, and the signal ends the run.
//  4. Commits serialise on the exclusive lock of "<hive>.hivehound-lock", which other runs take too. Under
//     it the writer reads the hive as it is now and applies the changes to that: a run never writes from a
//     stale copy, and two runs lose none of each other's changes.
//  5. A change is applied only while the file still holds the value as this run read it (same type, same
//     bytes; absent for a value this run created). Otherwise another program changed it: its data stay, and
//     the change is reported on standard error and counts as a failure of the run, and its ticket fails with
//     the commit policy (a commit that writes nothing at all fails every ticket of the batch).
//  6. The new file gets the old one's mode, its extended attributes (ACLs, security labels) and, where
//     allowed, its owner and group. A hive with other hard links is refused unless HIVEHOUND_SPLIT_LINKS=1.
//     The hive is reached only through the folder pinned when it was loaded, never through a link; a hive
//     replaced since by a link or by a file of another owner is not written at all.
//  7. The hive is read again as a search reads it (hive_image.h): a dirty one with its transaction logs
//     replayed. One that cannot be recovered whole (its replay stops early, its base block is damaged) is not
//     written. The new file is a clean primary: equal sequence numbers, a fresh checksum. Windows ignores the
//     logs of a clean primary, so the logs beside it, which are left as they are, no longer apply.
//  8. The new file's last-written time, and that of every key whose values changed, is the commit's time,
//     as Windows sets them.
//  9. A file that is no longer the one this run read or last wrote (HiveFileWatch) was changed by another
//     program: that is said once, on standard error, and counts as a failure of the run, and this run's
//     changes are applied to the file as it is now, under 5. Afterwards the watch holds the new file.
// 10. Programs that write hives without this lock (libhivex's own commit truncates the file and rewrites it
//     in place) may write while a commit runs. So the file is looked at again after it is read and right
//     before the rename; when it changed meanwhile, the commit starts again from the file as it is then
//     (COMMIT_ATTEMPTS times at most), so that the other program's write is neither read half-made nor
//     renamed over. What it cannot cover is a write within the moment between that last look and the
//     rename.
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
#include "platform/posix/registry_seam.h"
#include "platform/posix/tree/registry_tree.h"
#include "platform/posix/tree/registry_source.h"

namespace {

std::string key_text(const std::vector<std::string> &key) {
    std::string text;
    for (const std::string &part : key) text += "\\" + part;
    return text.empty() ? "\\" : text;
}

enum CommitAttempt {
    ATTEMPT_DONE,        // written, or nothing to write
    ATTEMPT_FAILED,      // reported
    ATTEMPT_OVERTAKEN,   // another program wrote the file meanwhile: nothing written, to be made again
};

// What the changes of a batch that fails whole are told (registry_change_status): the status of the last
// failure that an attempt reported with an errno, else a write fault.
LONG batch_failure_status = ERROR_WRITE_FAULT;

CommitAttempt fail(const std::string &path, const char *what, int error) {
    fprintf(stderr, "hivehound: cannot %s %s: %s\n", what, path.c_str(), strerror(error));
    registry_note_failure();
    batch_failure_status = commit_status_from_errno(error);
    return ATTEMPT_FAILED;
}

const int COMMIT_ATTEMPTS = 5;

// What an attempt would say of the changes it could not apply, and the tickets that fail with them: said
// and failed only for the attempt that counts, since an attempt that another program's write overtakes is
// made again.
struct CommitReport {
    std::vector<std::string> lines;
    std::vector<std::pair<uint64_t, LONG>> failed;  // ticket, status
};

// "FILE: value "NAME" of key KEY <how>; <outcome>", as the .reg writer words its conflicts.
void conflict(const std::string &path, const HivePendingChange &change, const char *how, CommitReport *report,
              const char *outcome = "this change is not written") {
    report->lines.push_back("hivehound: " + path + ": value \"" + change.name + "\" of key " + key_text(change.key) +
                            " " + how + "; " + outcome + "\n");
    report->failed.emplace_back(change.ticket, ERROR_WRITE_FAULT);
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
                         std::vector<hive_node_h> *changed_nodes, CommitReport *report) {
    const std::vector<std::string> &key = changes.front()->key;
    hive_node_h node = hivex_root(hive);
    for (size_t i = 0; node && i < key.size(); ++i) node = hivex_node_get_child(hive, node, key[i].c_str());
    std::vector<StoredValue> values;
    const char *refusal = nullptr;
    if (!node) {
        refusal = "is in a key that another program deleted";
    } else if (!read_values(hive, node, &values)) {
        refusal = "is in a key that libhivex cannot read whole";
    } else {
        for (const StoredValue &value : values) {
            if (value.raw.size() > HIVE_CELL_DATA_LIMIT_BYTES)
                refusal = "is in a key that now holds data that libhivex would store again in a form Windows does "
                          "not read back";
        }
    }
    if (refusal) {
        for (const HivePendingChange *change : changes) conflict(path, *change, refusal, report);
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
            conflict(path, *change, "was changed by another program after it was read", report,
                     "its new data are kept and this change is not written");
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
        report->lines.push_back("hivehound: " + path + ": libhivex cannot store the values of key " + key_text(key) +
                                ": " + strerror(error) + "\n");
        for (const HivePendingChange *change : changes) report->failed.emplace_back(change->ticket, commit_status_from_errno(error));
        return 0;
    }
    changed_nodes->push_back(node);
    return applied;
}

// Applies what still applies, key by key in the order each key was first changed; returns how many
// changes were applied.
size_t apply_changes(hive_h *hive, const std::string &path, const std::vector<HivePendingChange> &pending,
                     std::vector<hive_node_h> *changed_nodes, CommitReport *report) {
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
    for (const auto &changes : by_key) applied += apply_key_changes(hive, path, changes, changed_nodes, report);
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

// Writes the hive held by `hive` to a new file beside the target's and renames it over (commit/file_commit.h),
// unless the file is no longer `read`, the one the changes were applied to; `old_fd`, `old`: the hive as read
// under the lock. *written gets the new file's identity.
CommitAttempt replace_hive(hive_h *hive, CommitTarget *target, int old_fd, const struct stat &old,
                           const HiveFileIdentity &read, const std::vector<hive_node_h> &changed_nodes,
                           HiveFileIdentity *written) {
    CommitFailure failure;
    const auto write_hive = [&](int fd) {
        errno = 0;
        if (hivex_commit(hive, hive_descriptor_path(fd).c_str(), 0) != 0 || !stamp_times(fd, changed_nodes) ||
            !hive_file_identity(fd, written))
            return errno ? errno : EIO;
        return 0;
    };
    bool overtaken = false;
    const auto still_as_read = [&] {
        if (hive_commit_seam_before_replace) hive_commit_seam_before_replace(target->real_path());
        overtaken = !hive_file_change(target->folder(), target->name(), read).empty();
        return !overtaken;
    };
    if (commit_replace_file(*target, old_fd, old, write_hive, &failure, still_as_read)) return ATTEMPT_DONE;
    if (overtaken) return ATTEMPT_OVERTAKEN;
    return fail(target->real_path(), failure.step.c_str(), failure.error);
}

// Says that the file in the hive's place is not the hive this run read; nothing is written.
CommitAttempt refuse_replaced(const std::string &path, const std::string &how) {
    fprintf(stderr, "hivehound: %s %s; this run's changes are not written\n", path.c_str(), how.c_str());
    registry_note_failure();
    return ATTEMPT_FAILED;
}

// An attempt on the hive open at `fd` (`old`: its fstat), under the lock: reads it as it is now, applies
// `pending` to it and writes the result. *applied counts the changes applied; what could not be applied is
// in *report.
CommitAttempt commit_to_file(CommitTarget *target, int fd, const struct stat &old,
                             const std::vector<HivePendingChange> &pending, size_t *applied, CommitReport *report,
                             HiveFileIdentity *written) {
    const std::string &real = target->real_path();
    const std::string why = target->replaced_by(old);
    if (!why.empty()) return refuse_replaced(real, why);
    if (old.st_nlink > 1 && !commit_may_split_links()) {
        fprintf(stderr, "hivehound: %s has other hard links, which would keep the old hive; this run's changes "
                        "are not written (set HIVEHOUND_SPLIT_LINKS=1 to write it anyway)\n", real.c_str());
        registry_note_failure();
        return ATTEMPT_FAILED;
    }
    target->remember(old);
    HiveImage image;
    std::string reason;
    const bool loaded = hive_image_load(fd, target->folder(), real, true, &image, &reason);
    // Read while another program wrote it: what was read may be half the one and half the other.
    if (image.file.inode != 0 && !hive_file_change(target->folder(), target->name(), image.file).empty()) {
        hive_image_close(&image);
        return ATTEMPT_OVERTAKEN;
    }
    CommitAttempt result = ATTEMPT_FAILED;
    hive_h *hive = nullptr;
    if (!loaded && image.not_a_hive) {
        fprintf(stderr, "hivehound: %s is no longer a hive file (it does not begin with \"regf\"); this run's "
                        "changes are not written\n", real.c_str());
        registry_note_failure();
    } else if (!loaded) {
        fprintf(stderr, "hivehound: cannot read %s again before writing: %s\n", real.c_str(), reason.c_str());
        registry_note_failure();
    } else if (!hive_image_writable(image)) {
        std::string notes;
        for (const std::string &note : hive_image_notes(image, true)) notes += (notes.empty() ? "" : "; ") + note;
        fprintf(stderr, "hivehound: %s: the hive can no longer be recovered whole (%s); this run's changes are not "
                        "written\n", real.c_str(), notes.c_str());
        registry_note_failure();
    } else if ((hive = hive_image_open(&image, HIVEX_OPEN_WRITE)) == nullptr) {
        fail(real, "read again before writing", errno);
    } else {
        hive_image_close(&image);  // libhivex has read it into a copy of its own
        std::vector<hive_node_h> changed_nodes;
        *applied = apply_changes(hive, real, pending, &changed_nodes, report);
        result = *applied == 0 ? ATTEMPT_DONE : replace_hive(hive, target, fd, old, image.file, changed_nodes, written);
        hivex_close(hive);
    }
    hive_image_close(&image);
    return result;
}

// One attempt under the lock (see commit_to_file).
CommitAttempt commit_attempt(CommitTarget *target, const std::vector<HivePendingChange> &pending, size_t *applied,
                             CommitReport *report, HiveFileIdentity *written) {
    *applied = 0;
    struct stat old;
    const int fd = target->open_file(O_RDONLY | O_NONBLOCK);
    if (fd < 0 || fstat(fd, &old) != 0) {
        const int error = errno;
        if (fd >= 0) close(fd);
        const std::string replaced = CommitTarget::replaced_by_error(error);
        return replaced.empty() ? fail(target->real_path(), "read again before writing", error)
                                : refuse_replaced(target->real_path(), replaced);
    }
    const CommitAttempt result = commit_to_file(target, fd, old, pending, applied, report, written);
    close(fd);
    return result;
}

}  // namespace

void (*hive_commit_seam_before_replace)(const std::string &path) = nullptr;

bool hive_commit_changes(CommitTarget *target, const std::string &path, const std::vector<HivePendingChange> &pending,
                         HiveFileWatch *watch) {
    const std::string &real = target->real_path();
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigprocmask(SIG_BLOCK, &blocked, &previous);

    bool ok = false;
    batch_failure_status = ERROR_WRITE_FAULT;
    CommitLock lock;
    std::string why;
    if (lock.acquire(*target, &why) != 0) {
        fprintf(stderr, "hivehound: cannot lock %s: %s\n", real.c_str(), why.c_str());
        registry_note_failure();
    } else {
        commit_remove_stale_temporaries(*target);
        CommitReport report;
        size_t applied = 0;
        HiveFileIdentity written;
        CommitAttempt result = ATTEMPT_OVERTAKEN;
        for (int attempt = 1; result == ATTEMPT_OVERTAKEN && attempt <= COMMIT_ATTEMPTS; ++attempt) {
            if (attempt > 1) usleep(100000 * (attempt - 1));  // let the other program's write end
            if (!watch->noted) {
                const std::string how = hive_file_change(target->folder(), target->name(), watch->file);
                if (!how.empty()) hive_note_changed_underneath(path, watch, how);
            }
            report = CommitReport();
            result = commit_attempt(target, pending, &applied, &report, &written);
        }
        if (result == ATTEMPT_OVERTAKEN) {
            fprintf(stderr, "hivehound: %s: another program wrote the hive each time this run wrote it (%d times); "
                            "this run's changes are not written\n", real.c_str(), COMMIT_ATTEMPTS);
            registry_note_failure();
        } else {
            for (const std::string &line : report.lines) fputs(line.c_str(), stderr);
            if (!report.lines.empty()) registry_note_failure();
            if (result == ATTEMPT_DONE) {
                for (const auto &failed : report.failed) commit_policy_change_failed(failed.first, failed.second);
            } else {
                for (const HivePendingChange &change : pending) commit_policy_change_failed(change.ticket, batch_failure_status);
            }
        }
        if (result == ATTEMPT_DONE && applied > 0) watch->file = written;
        ok = result == ATTEMPT_DONE && applied == pending.size();
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}
