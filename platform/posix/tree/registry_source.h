// A source of registry keys: where a part of the registry comes from and where its changes go.
//
// There are two kinds, and the Reg* functions (platform/posix/registry_*.cpp) know them only through this
// interface:
//  - a source that loads its keys into the in-memory tree (load), and takes back the changes written to them
//    (write_value): the .reg file source of reg_file/reg_file_source.cpp, made by `registry_source_open`;
//  - a source that serves its own keys where it is mounted (the node calls: root, children, find_child,
//    values, read, set_value...), for a format too large to copy into the tree: the offline hive source of
//    hive/hive_store.h, opened and mounted by hive/hive_naming.h. The registry layer records which sources
//    are mounted at which tree key, and a handle's view holds (source, node) layers.
// A source implements the calls of its kind; the others keep their defaults, which serve nothing. Both kinds
// share the rest: their name, whether they can be written, and how their accepted changes reach the file
// (commit_pending, for the commit policy).
#ifndef HIVEHOUND_PLATFORM_POSIX_REGISTRY_SOURCE_H
#define HIVEHOUND_PLATFORM_POSIX_REGISTRY_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/posix/tree/registry_tree.h"

// A key of a source that serves its own keys, as that source numbers it (a hive's cell offset); 0 is none.
// Valid for the whole run.
typedef size_t SourceNode;
// A stored value of such a key, as that source numbers it; 0 is a value this run created.
typedef size_t SourceValueHandle;

struct SourceValue {
    std::string name;  // UTF-8
    DWORD type = REG_NONE;
    std::string data;  // in the single-byte interface's form
};

// A subkey as it is served: a stored key under its own name, or a link under the link's name.
struct SourceChild {
    SourceNode node = 0;
    std::string name;   // UTF-8
    uint64_t time = 0;  // last write, in FILETIME units; a link's is its key's
};

struct SourceValueRef {
    SourceValueHandle handle = 0;          // the stored value, or 0 for one this run created
    const SourceValue *changed = nullptr;  // this run's data for it, or null when unchanged
};

class RegistrySource {
public:
    virtual ~RegistrySource() = default;

    // The source as the user named it, for diagnostics.
    virtual const std::string &name() const = 0;

    // False when changes cannot be stored: the keys this source contributes then open for reading only.
    virtual bool writable() const = 0;

    // The status a write into this source fails with when it cannot be written; ERROR_SUCCESS when it can.
    virtual LONG write_refusal() const { return writable() ? ERROR_SUCCESS : ERROR_ACCESS_DENIED; }

    // Why a change could not reach this source's file if a write were made now, as a clause that follows
    // its name ("it is read-only ..."), or "" when nothing known refuses it: for the notes that name such
    // files before a replace run asks its first question.
    virtual std::string unwritable_reason() const { return ""; }

    // Told before the walk of a run that is going to write: work that the first change would wait for may
    // begin now, beside the walk.
    virtual void prepare_for_changes() {}

    // --- A source that loads its keys into the tree.

    // Merges the source's keys and values into `tree`, later entries winning over earlier ones. On failure
    // the reason is on standard error and the tree is unchanged. A source that serves its own keys has
    // nothing to merge.
    virtual bool load(RegistryTree &tree) {
        (void)tree;
        return true;
    }

    // Accepts value `name` of `key` with the given type and data (in the single-byte interface's form).
    // ERROR_SUCCESS: the change is accepted; it is in the source's file when this returns, or, for a source
    // that keeps changes in memory, by its next commit (it calls commit_policy_pending, and the policy of
    // platform/posix/commit/commit_policy.h calls commit_pending). Any other status: nothing is changed.
    // `loaded`: the value as this run read it from this source (its type and data), or null for a new value.
    // A value that is gone from the source, or that another program has changed since, is left alone and
    // the write fails: this run's change was made from data that are no longer there.
    virtual LONG write_value(const RegistryKey &key, const std::string &name, DWORD type, const std::string &data,
                             const RegistryValue *loaded) {
        (void)key, (void)name, (void)type, (void)data, (void)loaded;
        return ERROR_ACCESS_DENIED;
    }

    // Decodes the data of one of this source's values that it left in its own form (data_form
    // VALUE_DATA_IN_SOURCE) into *out, as RegEnumValueA returns them. The form was checked at loading.
    virtual void decode_value_data(const RegistryValue &value, std::string *out) const {
        (void)value;
        out->clear();
    }

    // --- A source that serves its own keys where it is mounted. Every node given here is one this source
    // gave (root, children, find_child).

    // The key that is mounted; 0 for a source that loads into the tree.
    virtual SourceNode root() const { return 0; }
    // Subkeys of `node` in the source's enumeration order (which is Windows'). Entries that cannot be read
    // are left out, each reported on standard error.
    virtual std::vector<SourceChild> children(SourceNode node) const {
        (void)node;
        return {};
    }
    // The key's last-write time (a FILETIME), or 0 where it has none.
    virtual uint64_t node_time(SourceNode node) const {
        (void)node;
        return 0;
    }
    // The subkey named `name` without regard to case, or 0.
    virtual SourceNode find_child(SourceNode node, const std::string &name) const {
        (void)node, (void)name;
        return 0;
    }
    // The values of `node` in stored order with this run's changes applied (changed values in place, new
    // values at the end). A reference stays valid until the next set_value on the same node.
    virtual std::vector<SourceValueRef> values(SourceNode node) const {
        (void)node;
        return {};
    }
    // Reads one value. When its data (as served) exceed `capacity` bytes, `data` may be left empty; *size is
    // the served size either way. False when the value cannot be read (damage): the caller passes it over
    // after report_unreadable_value.
    virtual bool read(const SourceValueRef &ref, size_t capacity, SourceValue *value, size_t *size) const {
        (void)ref, (void)capacity, (void)value, (void)size;
        return false;
    }
    // How far read_selected got.
    enum SelectedRead { SELECTED_READ, SELECTED_UNREADABLE, SELECTED_DATA_UNREADABLE };
    // Reads one value for a walk that searches the data of some types only: what read(ref, 0, ...) gives and
    // then, where `data_types` holds the type (bit `type`, bit 63 for every type from 63 on) and the name is
    // shorter than `name_capacity` bytes (*data_read set), what read(ref, capacity, ...) gives, in one pass
    // where the source can. SELECTED_UNREADABLE: read(ref, 0, ...) fails; SELECTED_DATA_UNREADABLE: only the
    // second read does. Either way the caller passes the value over after report_unreadable_value.
    virtual SelectedRead read_selected(const SourceValueRef &ref, uint64_t data_types, size_t name_capacity,
                                       size_t capacity, SourceValue *value, size_t *size, bool *data_read) const {
        if (!read(ref, 0, value, size)) return SELECTED_UNREADABLE;
        *data_read = ((data_types >> (value->type < 63 ? value->type : 63)) & 1) != 0 &&
                     value->name.size() < name_capacity;
        if (*data_read && !read(ref, capacity, value, size)) return SELECTED_DATA_UNREADABLE;
        return SELECTED_READ;
    }
    // Says on standard error, once per value, that value `ref` of `node` cannot be read, and notes the
    // failure for the run's exit status; from then on values() leaves it out.
    virtual void report_unreadable_value(SourceNode node, const SourceValueRef &ref) const { (void)node, (void)ref; }
    // The value `name` of `node` as it is served now (this run's change included); false when there is none.
    // `hint`, here and below: the value of `node` that the caller believes has that name (the one it just
    // enumerated), or 0; checked, it saves a search through the key's values.
    virtual bool lookup(SourceNode node, const std::string &name, SourceValue *value,
                        SourceValueHandle hint = 0) const {
        (void)node, (void)name, (void)value, (void)hint;
        return false;
    }
    // True when `node` has a value `name` (without regard to case), this run's new ones included.
    virtual bool holds_value(SourceNode node, const std::string &name, SourceValueHandle hint = 0) const {
        (void)node, (void)name, (void)hint;
        return false;
    }
    // Accepts value `name` of `node` with the given type and data, as write_value does for a tree key: it is
    // served from now on, and written by the next commit. Any status but ERROR_SUCCESS: nothing is changed.
    virtual LONG set_value(SourceNode node, const std::string &name, DWORD type, const std::string &data,
                           SourceValueHandle hint = 0) {
        (void)node, (void)name, (void)type, (void)data, (void)hint;
        return ERROR_ACCESS_DENIED;
    }

    // --- Every source.

    // Writes every accepted change that is not in the file yet. A change that cannot be written (another
    // program changed the value since it was accepted, or the file cannot be replaced) is reported on
    // standard error, noted with registry_note_failure(), and its ticket (from commit_policy_pending) failed
    // with commit_policy_change_failed(); the result is false then. Afterwards nothing is pending either way.
    virtual bool commit_pending() { return true; }

    // Called when a write into this source was refused because it cannot be written; says why on standard
    // error where "Access is denied." alone would not (a read-only file system), once per source.
    virtual void note_write_refusal() const {}

    // True while accepted changes wait for commit_pending.
    virtual bool has_pending() const { return false; }

    // About how many bytes a commit reads and writes (the file's size), for the commit policy to start its
    // first commit early enough to end within the second; it times the later ones itself.
    virtual uint64_t commit_size_bytes() const { return 0; }

    // Says, once, when another program has changed the source's file since this run read or wrote it; the
    // run asks at its end (registry_failed).
    virtual void note_if_changed_underneath() {}
};

// Records a failure that the source has reported on standard error, for registry_failed().
void registry_note_failure();

// Makes the source for one entry of HIVEHOUND_REGISTRY. Never null.
std::unique_ptr<RegistrySource> registry_source_open(const std::string &location);

#endif
