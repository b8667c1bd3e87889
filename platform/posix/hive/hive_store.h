// One offline hive file, served to the Reg* calls key by key.
//
// The hive is searched in a private copy of the file in memory (hive_image.h), made once at the start and
// recovered with the hive's transaction logs: nothing of it is copied into the in-memory tree, so a search
// costs the hive's size plus the enumeration caches of the keys open at the moment. Keys, lists, names and
// data are read straight from the copy by hive_cells.h, which checks every offset and size it reads. The
// copy is judged at opening as libhivex judges a hive (hive_bins.h), by libhivex itself where our check
// cannot call it sound; libhivex otherwise only writes the commit. Nodes (hive_node_h) are cell offsets, as libhivex
// numbers them; they stay valid for the whole run.
//
// Text: names are served as UTF-8 (Latin-1 names byte by byte, UTF-16LE ones decoded). The data of
// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ are UTF-16LE in the file and are served as UTF-8 (lone surrogates in
// their three-byte form, see format/text_encoding.h); of an odd byte count, the text before the odd last byte is
// served, as Windows reads it. Every other type number is served with its bytes as stored.
//
// Changes this run accepted are served from an overlay and kept as pending changes until `commit` writes them
// (hive_commit.cpp).
//
// Threads: the reads (children, node_time, find_child, values, read, read_selected, lookup, holds_value,
// report_damage and report_unreadable_value) may be called from any number of threads at once. They read the
// copy, which nothing changes while the store lives, and the overlay, which only set_value changes; what they
// record of damage (reported_, unreadable_) is behind damage_lock_, a lock taken only where damage is found
// or has been found. A reader with a report sink (registry_set_report_sink) records nothing of damage: its
// reports go to the sink, and are printed and recorded when they are delivered, in the order of the walk on
// one thread. set_value, commit, add_root_link and open are for one thread alone, while no other thread reads
// the store.
//
// The store remembers which file it read (HiveFileIdentity), and after each commit the file it wrote, so that
// a change that another program made to the file meanwhile is said once, at the next commit or when the run
// asks at its end (note_if_changed_underneath): the search goes on in the copy, which is the hive as read.
#ifndef HIVEHOUND_PLATFORM_POSIX_HIVE_STORE_H
#define HIVEHOUND_PLATFORM_POSIX_HIVE_STORE_H

#include <hivex.h>

#include <cstring>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/posix/commit/file_commit.h"
#include "platform/posix/hive/hive_cells.h"
#include "platform/posix/hive/hive_image.h"
#include "platform/posix/tree/registry_source.h"
#include "platform/registry.h"

// The file a store's hive came from, as this run last knew it: as read, or as its own last commit wrote it.
struct HiveFileWatch {
    HiveFileIdentity file;
    bool noted = false;  // its change underneath has been said
};

// Says on standard error, once per watch, that the hive file at `path` is no longer the one this run knew
// (`how`, a clause from hive_file_change), and notes it for the run's exit status.
void hive_note_changed_underneath(const std::string &path, HiveFileWatch *watch, const std::string &how);

// Why a hive may be read but not written.
enum HiveWriteBlock {
    HIVE_WRITABLE,
    HIVE_NOT_WRITABLE,  // permissions, a read-only file system, other hard links
    HIVE_DIRTY,         // dirty, and its transaction logs were not applied (none usable, or --no-logs)
    HIVE_REPLAY_STOPPED,  // dirty, and the replay of its logs stopped early: it is only partly recovered
    HIVE_DAMAGED,       // its base block was mended to be read, or libhivex needed its heuristics for damage
};

// The records of the source interface, by the names the hive code has for them: a node is libhivex's
// hive_node_h and a value handle its hive_value_h, both cell offsets.
static_assert(std::is_same<hive_node_h, SourceNode>::value && std::is_same<hive_value_h, SourceValueHandle>::value,
              "libhivex's handles are the source interface's node and value numbers");
using HiveValue = SourceValue;
using HiveChild = SourceChild;
using HiveValueRef = SourceValueRef;

// A change accepted by this run, by the key's path from the hive's root (stored case), so that it can be
// applied to a newer copy of the file, where cell offsets differ.
struct HivePendingChange {
    std::vector<std::string> key;
    std::string name;
    bool had_old = false;  // false: the value was new
    DWORD old_type = REG_NONE;
    std::string old_raw;  // the value's stored bytes as this run read them
    DWORD type = REG_NONE;
    std::string raw;  // the new stored bytes (UTF-16LE for text types)
    uint64_t ticket = 0;  // the commit policy's, for the change's outcome
};

// A source that serves its own keys where it is mounted (tree/registry_source.h): nothing of it is loaded
// into the tree. Its pending changes are written when the commit policy (commit/commit_policy.h) says.
class HiveStore : public RegistrySource {
public:
    ~HiveStore() override;

    const std::string &name() const override { return path_; }
    bool writable() const override { return block_ == HIVE_WRITABLE; }
    bool commit_pending() override { return commit(); }
    bool has_pending() const override { return pending(); }
    void note_write_refusal() const override { target_.note_write_refusal(file_refusal_, path_); }
    uint64_t commit_size_bytes() const override { return image_.size; }

    // Opens the hive at `path`, replaying its transaction logs when it is dirty unless `use_logs` is false.
    // On failure returns null and fills *reason (without the path). What the caller should tell the user
    // about the file (its recovery, damage) is in notes().
    static std::unique_ptr<HiveStore> open(const std::string &path, bool use_logs, std::string *reason);
    // Lines for standard error, each without "hivehound: PATH: ".
    const std::vector<std::string> &notes() const { return notes_; }
    // True when part of the file is lost to every reader (it was cut short): the run's status shows it.
    bool lost_part() const { return lost_part_; }
    // The file as it was read (or last written by this run).
    const HiveFileIdentity &file() const { return watch_.file; }
    // Says, once, when another program has changed the file since this run read or wrote it (see the top).
    void note_if_changed_underneath() override;

    const std::string &path() const { return path_; }
    // The status a write into this hive fails with: ERROR_ACCESS_DENIED for permissions and links,
    // ERROR_REGISTRY_CORRUPT for a hive that is dirty, partly recovered or damaged; ERROR_SUCCESS when writable.
    LONG write_refusal() const override;
    // Why the hive is never written (dirty, partly recovered, damaged), else why its file cannot be (see
    // commit_refusal), or "".
    std::string unwritable_reason() const override;
    // The last part of the file name in the base block ("SOFTWARE", "NTUSER.DAT"), upper-cased.
    const std::string &header_file_name() const { return header_file_name_; }

    hive_node_h root() const override { return root_; }
    // Subkeys of `node` in the hive's order (which is Windows' enumeration order), the root's links among
    // them in their sorted place. Of a damaged list, the entries that can be read (each other one is
    // reported on standard error). Only keys that name `node` as their parent are given, each once.
    std::vector<HiveChild> children(hive_node_h node) const override;
    // The key's last-write time (a FILETIME), or 0 where it cannot be read.
    uint64_t node_time(hive_node_h node) const override;
    // The child named `name` without regard to case (for a link, the key it names), or 0.
    hive_node_h find_child(hive_node_h node, const std::string &name) const override;

    // Serves `target`, a subkey of the root, under `name` too, as a subkey of the root: one more name for
    // the same key (reads and writes through either reach the same values), as Windows serves
    // CurrentControlSet. Refused (false) unless `target` is one of the root's own subkeys and the root has
    // no subkey or link named `name`; so a link is never its own ancestor and no walk goes round through it.
    bool add_root_link(const std::string &name, hive_node_h target);
    // The root's links: each one's name and the stored name of the key it names.
    std::vector<std::pair<std::string, std::string>> root_links() const;

    // The values of `node` in stored order with this run's changes applied (changed values in place, new
    // values at the end). A reference stays valid until the next set_value on the same node.
    std::vector<HiveValueRef> values(hive_node_h node) const override;
    // Reads one value. When its data (as served) exceed `capacity` bytes, `data` may be left empty; *size is
    // the served size either way. False when the value cannot be read (a damaged cell): the caller
    // passes it over after report_unreadable_value.
    bool read(const HiveValueRef &ref, size_t capacity, HiveValue *value, size_t *size) const override;
    // As read, once: the name and type, then the data for the capacity that the type and name call for.
    SelectedRead read_selected(const HiveValueRef &ref, uint64_t data_types, size_t name_capacity, size_t capacity,
                               HiveValue *value, size_t *size, bool *data_read) const override;
    // Says on standard error, once per value, that value `ref` of `node` cannot be read, and notes the
    // failure for the run's exit status; from then on values() leaves it out.
    void report_unreadable_value(hive_node_h node, const HiveValueRef &ref) const override;
    // What report_damage says, now: once per (cell, what), and the run fails. `unreadable`, when not 0, is
    // the value that later lists leave out. registry_report_deliver's, and the reports of a reader without
    // a sink.
    void deliver_report(hive_node_h node, const std::string &what, size_t cell, hive_value_h unreadable) const;

    // The value `name` of `node` as it is served now (this run's change included); false when there is none.
    // `hint`, here and below: the value of `node` that the caller believes has that name (the one it just
    // enumerated), or 0; checked, it saves a search through the key's values.
    bool lookup(hive_node_h node, const std::string &name, HiveValue *value, hive_value_h hint = 0) const override;
    // True when `node` has a value `name` (without regard to case), this run's new ones included.
    bool holds_value(hive_node_h node, const std::string &name, hive_value_h hint = 0) const override;

    // Stores value `name` of `node` in this run's overlay and pending list; `commit` writes it. Fails with
    // ERROR_ACCESS_DENIED when the hive cannot be written, ERROR_INVALID_DATA when the stored text would not
    // come back byte for byte from its UTF-8 form (so rewriting it would change what the caller did not mean
    // to change), ERROR_NO_UNICODE_TRANSLATION for a new text that is not UTF-8 (it has no UTF-16 form),
    // and ERROR_NOT_SUPPORTED for data too large for Windows to read back as libhivex stores them, or for a
    // key that holds such data already (libhivex stores every value of a key again when one changes).
    LONG set_value(hive_node_h node, const std::string &name, DWORD type, const std::string &data,
                   hive_value_h hint = 0) override;

    bool pending() const { return !pending_.empty(); }
    // Writes every pending change into the file (see hive_commit.cpp). False after a failure, reported on
    // standard error; the pending list is empty afterwards either way (a change that could not be written
    // stays in this run's view only).
    bool commit();

private:
    HiveStore() = default;
    struct RootLink {
        std::string name;
        hive_node_h target;
    };
    std::string node_name(hive_node_h node) const;
    const HiveValue *changed_value(const HiveValueRef &ref) const;
    bool read_name_and_type(const HiveValueRef &ref, HiveValue *value, size_t *length) const;
    // The part of read after the name: the data of a stored value of `type` and stored `length`.
    bool read_data(const HiveValueRef &ref, size_t capacity, size_t length, HiveValue *value, size_t *size) const;
    const RootLink *root_link(const std::string &name) const;
    std::vector<std::string> path_of(hive_node_h node) const;
    bool is_own_child(hive_node_h node, hive_node_h child) const;
    std::vector<hive_node_h> child_nodes(hive_node_h node) const;  // without links
    // Reports each entry of `list` that names no usable cell, and the list itself when it cannot be read at
    // all; `kind` is "subkey" or "value".
    void report_unusable_entries(hive_node_h node, const HiveCellList &list, const char *kind) const;
    // Says `what` about key `node` on standard error, once per (cell, what) whatever the number of views that
    // list the key; `cell` is the damaged value's, or 0 for the key's own lists. A reader with a report sink
    // (registry.h) hands it over instead (defer_report), for deliver_report later.
    void report_damage(hive_node_h node, const std::string &what, size_t cell = 0) const;
    bool defer_report(hive_node_h node, const std::string &what, size_t cell, hive_value_h unreadable) const;
    bool holds_big_data(hive_node_h node) const;  // a value of more than HIVE_CELL_DATA_LIMIT_BYTES
    hive_value_h stored_value(hive_node_h node, const std::string &name, hive_value_h hint) const;
    LONG refuse_unwritable_file();  // ERROR_SUCCESS, or why a write cannot reach the file now (said once)

    std::string path_;
    CommitTarget target_;  // where the hive was loaded: every commit goes there (file_commit.h)
    int file_refusal_ = 0;  // why the file could not be written when it was loaded (an errno), or 0
    bool replacement_reported_ = false;
    HiveImageView image_;  // the private copy, read-only, that every read of the hive looks at
    hive_node_h root_ = 0;
    HiveWriteBlock block_ = HIVE_WRITABLE;
    std::string header_file_name_;
    std::vector<std::string> notes_;
    bool lost_part_ = false;
    HiveFileWatch watch_;
    // This run's values by node and upper-cased name; the value as it now is, in the interface's form.
    struct Changed {
        HiveValue value;
        std::string raw;  // as it will be stored
    };
    std::map<std::pair<hive_node_h, std::string>, Changed> overlay_;
    std::map<hive_node_h, std::vector<std::string>> added_;  // upper-cased names of values this run created
    std::set<hive_node_h> changed_nodes_;  // nodes with entries in the overlay: only their lists look there
    // The overlay's entries by the stored value they replace (the read handle is never changed, so value
    // handles stay valid for the run): a list is matched with the overlay without decoding any name.
    std::unordered_map<hive_value_h, const HiveValue *> changed_by_handle_;
    mutable std::unordered_map<hive_node_h, bool> big_data_nodes_;  // set_value's alone (see Threads above)
    mutable std::mutex damage_lock_;                              // over the two below
    mutable std::set<std::pair<size_t, std::string>> reported_;  // see report_damage
    mutable std::unordered_set<hive_value_h> unreadable_;          // values reported: left out of every list
    mutable std::atomic<bool> any_unreadable_{false};           // unreadable_ is not empty
    std::vector<HivePendingChange> pending_;
    std::vector<RootLink> root_links_;
};

// libhivex's hive_type holds whatever 32-bit type number a hive stores, which C allows; C++ may neither load
// nor make such a number as the enum, so it is copied byte for byte both ways.
static_assert(sizeof(hive_type) == sizeof(DWORD), "hive_type is a 32-bit number");
inline DWORD hive_type_number(const hive_type *type) {
    DWORD number;
    memcpy(&number, type, sizeof number);
    return number;
}
inline void hive_type_set(hive_type *type, DWORD number) { memcpy(type, &number, sizeof number); }

// Data of more than this many bytes must be stored in segments ("big data") for Windows to read them back;
// libhivex stores data of any size in one cell.
const size_t HIVE_CELL_DATA_LIMIT_BYTES = 16344;

// Single-byte interface form <-> stored form of a value's data.
std::string hive_data_from_stored(DWORD type, std::string_view raw);
std::string hive_data_to_stored(DWORD type, const std::string &data);

// Commits `pending` into the hive file pinned in `target` (hive_commit.cpp). Returns false after reporting a
// failure; a change whose value another program changed meanwhile is reported and skipped, and counts as a
// failure; a file replaced by a link or by a file of another owner since it was read is not written at all.
// The ticket of every change not written is failed with the commit policy.
// A file that is no longer `watch`'s is said (hive_note_changed_underneath, with `path` as the user named
// it) before anything is applied to it; once a new file is written, `watch` holds that file.
bool hive_commit_changes(CommitTarget *target, const std::string &path, const std::vector<HivePendingChange> &pending,
                         HiveFileWatch *watch);

#endif
