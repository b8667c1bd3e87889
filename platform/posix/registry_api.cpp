// The registry calls of platform/registry.h, served from the in-memory tree of registry_tree.h and from the
// hives mounted into it (hive/). The state they serve is registry_state.h's; its parts are listed there.
//
// The tree is built at the first registry call, from the sources that HIVEHOUND_REGISTRY names
// (registry_environment.cpp), or by the test seam of registry_seam.h instead. Every call after that works on
// memory alone except RegSetValueExA, which hands the change to the value's source first and changes memory
// only once the source has accepted it. Sources keep accepted changes in memory and write them at the moments
// of commit/commit_policy.h, never inside a read call: every call here holds a CommitPolicyCall for its
// duration (the registry lock once the commit thread runs), RegSetValueExA commits a batch that is due
// before its own change when there is no commit thread, and RegFlushKey commits at once.
//
// Roots: HKEY_CLASSES_ROOT shows HKEY_LOCAL_MACHINE\SOFTWARE\Classes, as on Windows; the sources put the
// keys of [HKEY_CLASSES_ROOT\...] sections there, so both handles reach the same keys and a write through
// either goes to the source that holds the value. The current user's Software\Classes is merged over it,
// from .reg files and hives alike. HKEY_CURRENT_USER is a root of its own unless a Windows folder names
// the profile it shows: a .reg file does not say which profile under HKEY_USERS it belongs to.
//
// Hives are not copied into the tree. A mount point is a tree key with the hives mounted there; a handle
// holds a view of one place of the registry (registry_views.cpp). A view of one tree key alone is served
// here straight from the tree, which is the path a search of .reg files takes for every key.
//
// Times: a key's last-write time (RegQueryInfoKeyA, RegEnumKeyExA) is its hive node's, as libhivex reads it;
// tree keys have none and give 0.
//
// Threads: while nothing is written, the read calls may come from several threads at once, each with
// handles of its own (registry_read_threads says when): the tree is read only (every key put in order
// first), the handle pool and the last enumerated subkey are safe for threads (registry_handles.cpp,
// ListedChild), and the data decoded for RegEnumValueA go into a buffer per thread. A handle shared by
// threads (the key a walk starts from) has its lists made before they start. Hives are read through their
// stores, whose reads are safe for threads (hive_store.h): their views are lists a handle makes for itself,
// and what a reader of another thread's walk finds of damage goes to its report sink. A walk that writes
// while its threads read (replace mode) runs every other call alone (commit_policy.h, Locking); a change
// of a value leaves every other key's lists and data as they were, and a key's value list as long.
//
// Cost: opening a key is one hash lookup per path part; enumerating index n is a vector access once the key
// has been put in order (key_prepare_enumeration, once per key after a change), so a walk is linear in the
// size of the tree. A walk takes a key's entries through registry_key_entries: its handle resolved once, and
// then per entry what RegEnumKeyExA and RegEnumValueA list (listed_subkey and listed_value serve both), as
// pointers in place of copies, and a value's type and data in one call.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/registry_handles.h"
#include "platform/posix/registry_state.h"
#include "platform/posix/registry_views.h"
#include "platform/registry.h"

namespace {

// The registry nests keys at most 512 levels below a root. A damaged or crafted hive can make a key its own
// descendant; keys deeper than this are not opened, so that no walk through such a loop goes on for ever.
const size_t KEY_DEPTH_LIMIT = 512;

// Below this many keys, or hive bytes, a walk costs less than the threads it would start.
const size_t REGISTRY_SMALL_TREE_KEYS = 20000;
const uint64_t REGISTRY_SMALL_HIVE_BYTES = uint64_t{4} << 20;

// Rights that ask to change the key, its values or its security: refused on a key that cannot be written.
const REGSAM KEY_SET_VALUE_RIGHT = 0x0002;
const REGSAM WRITE_RIGHTS = 0x0002 | 0x0004 | 0x0020 | 0x10000 | 0x40000 | 0x80000;

void fill_time(uint64_t time_stamp, FILETIME *time) {
    if (!time) return;
    time->dwLowDateTime = static_cast<DWORD>(time_stamp);
    time->dwHighDateTime = static_cast<DWORD>(time_stamp >> 32);
}

}  // namespace

LONG RegOpenKeyExA(HKEY parent, const char *subkey, DWORD, REGSAM access, HKEY *result) {
    const CommitPolicyCall call;
    if (!result) return ERROR_INVALID_PARAMETER;
    registry_handle *from = resolve(parent);
    if (!from) return ERROR_INVALID_HANDLE;
    RegistryState &registry = state();
    registry_handle *handle = take_handle(registry.handles);
    KeyView &view = handle->view;
    const auto refuse = [&](LONG status) {
        give_back_handle(registry.handles, handle);
        return status;
    };
    if (RegistryKey *key = tree_only(from->view); key && registry.mounted_at.empty()) {
        const ListedChild &listed = listed_child();
        if (key == listed.parent && subkey && same_name(key_name(listed.child), subkey))
            key = listed.child;
        else
            key = find_path(key, subkey);
        if (!key) return refuse(ERROR_FILE_NOT_FOUND);
        view.layers.push_back(KeyLayer{key, nullptr, 0});
        // A key without subkeys, as most are, has its values read next.
        if (key->child_count == 0 && key->value_count > 0) value_prefetch(key->values[0]);
    } else {
        view.layers = open_layers(registry, from->view, subkey);
        if (view.layers.empty()) return refuse(ERROR_FILE_NOT_FOUND);
        view.depth = from->view.depth + path_part_count(subkey);
        if (view.depth > KEY_DEPTH_LIMIT) return refuse(ERROR_FILE_NOT_FOUND);
    }
    if (!view_openable(view)) return refuse(ERROR_ACCESS_DENIED);
    if ((access & WRITE_RIGHTS) != 0 && !view_writable(view)) return refuse(view_write_refusal(view));
    handle->may_write = (access & KEY_SET_VALUE_RIGHT) != 0;
    handle->open = true;
    *result = handle;
    return ERROR_SUCCESS;
}

namespace {

// A tree key is put in enumeration order at most once after a change; the look at its two marks saves a call
// for every entry.
inline void prepare_tree_key(RegistryKey *key) {
    if (key->children_unsorted || key->has_deleted_values) key_prepare_enumeration(key);
}

// Subkey `index` of the place `record` shows, as RegEnumKeyExA lists it, and noted as this thread's listed
// child for the open that follows. False past the last subkey. The name stays valid while the handle is
// open and the key unchanged.
bool listed_subkey(registry_handle *record, DWORD index, std::string_view *name, uint64_t *time_stamp) {
    if (RegistryKey *key = tree_only(record->view)) {
        prepare_tree_key(key);
        if (index >= key->child_count) return false;
        RegistryKey *child = key->children[index];
        *name = key_name(child);
        *time_stamp = 0;  // a tree key has no time
        ListedChild &listed = listed_child();
        listed.parent = key;
        listed.child = child;
        // The walk's next steps: this subkey's own lists, which it reads once opened (its record is at hand
        // now), and the next subkey's record. Keys lie in file order, not in the walk's, so each is a miss.
        __builtin_prefetch(child->children);
        __builtin_prefetch(child->values);
        if (index + 1 < key->child_count) __builtin_prefetch(key->children[index + 1]);
        return true;
    }
    prepare_children(&record->view);
    if (index >= record->view.children.size()) return false;
    const ViewChild &child = record->view.children[index];
    *name = child.name;
    *time_stamp = child.time;
    ListedChild &listed = listed_child();
    listed.view = &record->view;
    listed.view_child = index;
    return true;
}

// A value as RegEnumValueA lists it. `name` is zero-terminated; `bytes` are the data where they were asked
// for and served (a hive's data larger than the capacity asked for may be left out), `size` their size as
// served.
struct ListedValue {
    std::string_view name;
    DWORD type;
    std::string_view bytes;
    DWORD size;
};

// A tree key's value as RegEnumValueA lists it: with its data when `data_asked`.
void list_tree_value(const RegistryValue &value, bool data_asked, ListedValue *out) {
    // A caller that asks for neither the data nor their size (a walk that looks at the type first) spares
    // the source the decoding of data held in its own form.
    std::string_view bytes;
    if (data_asked) {
        thread_local std::string scratch;  // data that their source decodes on demand
        bytes = value_data(value, &scratch);
    }
    *out = ListedValue{value_name(value), value.type, bytes, static_cast<DWORD>(bytes.size())};
}

// Value `index` of a view of one tree key alone. False past the last value.
bool listed_tree_value(RegistryKey *key, DWORD index, bool data_asked, ListedValue *out) {
    prepare_tree_key(key);
    if (index >= key->value_count) return false;
    if (index + 1 < key->value_count) value_prefetch(key->values[index + 1]);  // the walk's next step
    list_tree_value(key->values[index], data_asked, out);
    return true;
}

// Value `index` of the place `record` shows, as RegEnumValueA lists it: with its data when `data_asked`,
// read for a caller with room for `capacity` bytes. False past the last value. What it points to stays
// valid until the next call on this thread (a hive's value and data decoded on demand are held per thread),
// and while the key is unchanged.
bool listed_value(registry_handle *record, DWORD index, bool data_asked, size_t capacity, ListedValue *out) {
    if (RegistryKey *key = tree_only(record->view)) return listed_tree_value(key, index, data_asked, out);
    prepare_values(&record->view);
    // A value that cannot be read is reported and passed over: the next one takes its index, so the
    // enumeration goes on as if the list had never held it.
    thread_local SourceValue hive_value;  // its strings keep their room from one value to the next
    size_t served_size = 0;
    for (;;) {
        if (index >= record->view.values.size()) return false;
        const ViewValue &entry = record->view.values[index];
        record->view.last_value = index;
        if (entry.layer.tree) {
            list_tree_value(entry.layer.tree->values[entry.tree_index], data_asked, out);
            return true;
        }
        if (entry.layer.source->read(entry.ref, capacity, &hive_value, &served_size)) break;
        entry.layer.source->report_unreadable_value(entry.layer.node, entry.ref);
        record->view.values.erase(record->view.values.begin() + index);
    }
    *out = ListedValue{hive_value.name, hive_value.type, hive_value.data, static_cast<DWORD>(served_size)};
    return true;
}

// Value `index` of a view that is not one tree key alone, as registry_key_value serves it: as listed_value
// gives it without the data and then, where `data_types` holds its type and its name is shorter than
// `name_capacity`, with them (*data_read), in one read of a hive's value where the store can. A value
// that cannot be read is reported and passed over where the two enumerations would pass it over: where
// the second finds it unreadable, the next values are read as that one would read them.
bool listed_selected_value(registry_handle *record, DWORD index, uint64_t data_types, DWORD name_capacity,
                           size_t capacity, ListedValue *out, bool *data_read) {
    KeyView &view = record->view;
    prepare_values(&view);
    thread_local SourceValue hive_value;
    size_t served_size = 0;
    bool second_read = false;
    for (;;) {
        if (index >= view.values.size()) return false;
        const ViewValue &entry = view.values[index];
        view.last_value = index;
        if (entry.layer.tree) {
            const RegistryValue &value = entry.layer.tree->values[entry.tree_index];
            *data_read = second_read || (((data_types >> (value.type < 63 ? value.type : 63)) & 1) != 0 &&
                                         value.name_length < name_capacity);
            list_tree_value(value, *data_read, out);
            return true;
        }
        if (second_read) {
            if (entry.layer.source->read(entry.ref, capacity, &hive_value, &served_size)) break;
        } else {
            const RegistrySource::SelectedRead read = entry.layer.source->read_selected(
                entry.ref, data_types, name_capacity, capacity, &hive_value, &served_size, data_read);
            if (read == RegistrySource::SELECTED_READ) break;
            second_read = read == RegistrySource::SELECTED_DATA_UNREADABLE;
        }
        entry.layer.source->report_unreadable_value(entry.layer.node, entry.ref);
        view.values.erase(view.values.begin() + index);
    }
    if (second_read) *data_read = true;
    *out = ListedValue{hive_value.name, hive_value.type, hive_value.data, static_cast<DWORD>(served_size)};
    return true;
}

}  // namespace

LONG RegEnumKeyExA(HKEY handle, DWORD index, char *name, DWORD *name_size, DWORD *, char *class_name,
                   DWORD *class_size, FILETIME *last_write_time) {
    const CommitPolicyCall call;
    registry_handle *record = resolve(handle);
    if (!record) return ERROR_INVALID_HANDLE;
    if (!name || !name_size || (class_name && !class_size)) return ERROR_INVALID_PARAMETER;
    std::string_view child_name;
    uint64_t time_stamp;
    if (!listed_subkey(record, index, &child_name, &time_stamp)) return ERROR_NO_MORE_ITEMS;
    // As on Windows: when the name or the (always empty) class does not fit, nothing is copied and the
    // sizes are left as they were.
    if (child_name.size() >= *name_size) return ERROR_MORE_DATA;
    if (class_name && *class_size == 0) return ERROR_MORE_DATA;
    memcpy(name, child_name.data(), child_name.size());
    name[child_name.size()] = '\0';
    *name_size = static_cast<DWORD>(child_name.size());
    if (class_name) class_name[0] = '\0';
    if (class_size) *class_size = 0;
    fill_time(time_stamp, last_write_time);
    return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY handle, DWORD index, char *name, DWORD *name_size, DWORD *, DWORD *type, BYTE *data,
                   DWORD *data_size) {
    const CommitPolicyCall call(CALL_READS_ONLY);
    registry_handle *record = resolve(handle);
    if (!record) return ERROR_INVALID_HANDLE;
    if (!name || !name_size || (data && !data_size)) return ERROR_INVALID_PARAMETER;
    ListedValue value;
    if (!listed_value(record, index, data || data_size, data ? *data_size : 0, &value)) return ERROR_NO_MORE_ITEMS;
    if (type) *type = value.type;
    // As Windows does: when the name or the data do not fit, neither is copied, the name size stays as it
    // was (the caller cannot learn the name's length here), and the data size says how many bytes the data
    // need.
    if (value.name.size() >= *name_size || (data && value.size > *data_size)) {
        if (data_size) *data_size = value.size;
        return ERROR_MORE_DATA;
    }
    memcpy(name, value.name.data(), value.name.size());
    name[value.name.size()] = '\0';
    *name_size = static_cast<DWORD>(value.name.size());
    if (data && value.size > 0) memcpy(data, value.bytes.data(), value.size);
    if (data_size) *data_size = value.size;
    return ERROR_SUCCESS;
}

int registry_key_entries(HKEY handle, RegistryKeyEntries *entries) {
    const CommitPolicyCall call;
    entries->key = resolve(handle);
    return entries->key != nullptr;
}

LONG registry_key_subkey(const RegistryKeyEntries *entries, DWORD index, RegistrySubkeyEntry *entry) {
    const CommitPolicyCall call;
    std::string_view name;
    uint64_t time_stamp;
    if (!listed_subkey(entries->key, index, &name, &time_stamp)) return ERROR_NO_MORE_ITEMS;
    entry->name = name.data();
    entry->name_length = static_cast<DWORD>(name.size());
    fill_time(time_stamp, &entry->last_write_time);
    return ERROR_SUCCESS;
}

LONG registry_key_value(const RegistryKeyEntries *entries, DWORD index, uint64_t data_types, DWORD name_capacity,
                        DWORD data_capacity, RegistryValueEntry *entry) {
    const CommitPolicyCall call;
    RegistryKey *key = tree_only(entries->key->view);
    ListedValue value;
    bool data_read = false;
    if (key) {
        if (!listed_tree_value(key, index, false, &value)) return ERROR_NO_MORE_ITEMS;
        data_read = ((data_types >> (value.type < 63 ? value.type : 63)) & 1) != 0 && value.name.size() < name_capacity;
        if (data_read) list_tree_value(key->values[index], true, &value);
    } else if (!listed_selected_value(entries->key, index, data_types, name_capacity, data_capacity, &value,
                                      &data_read)) {
        return ERROR_NO_MORE_ITEMS;
    }
    const bool fits = value.size <= data_capacity;
    entry->name = value.name.data();
    entry->name_length = static_cast<DWORD>(value.name.size());
    entry->type = value.type;
    entry->data_read = data_read ? 1 : 0;
    entry->data_size = data_read ? value.size : 0;
    entry->data = data_read && fits ? reinterpret_cast<const BYTE *>(value.bytes.data()) : nullptr;
    return data_read && !fits ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

LONG RegQueryInfoKeyA(HKEY handle, char *class_name, DWORD *class_size, DWORD *, DWORD *subkey_count,
                      DWORD *longest_subkey_name, DWORD *longest_class, DWORD *value_count,
                      DWORD *longest_value_name, DWORD *longest_value_data, DWORD *security_descriptor_size,
                      FILETIME *last_write_time) {
    const CommitPolicyCall call(CALL_READS_ONLY);
    registry_handle *record = resolve(handle);
    if (!record) return ERROR_INVALID_HANDLE;
    if (class_name && !class_size) return ERROR_INVALID_PARAMETER;
    // As RegEnumKeyExA: the (always empty) class needs room for its terminator.
    if (class_name && *class_size == 0) return ERROR_MORE_DATA;
    KeyCounts counts;
    if (subkey_count || longest_subkey_name) count_subkeys(&record->view, longest_subkey_name != nullptr, &counts);
    if (value_count || longest_value_name || longest_value_data)
        count_values(&record->view, longest_value_data != nullptr, &counts);
    if (class_name) class_name[0] = '\0';
    if (class_size) *class_size = 0;
    if (subkey_count) *subkey_count = counts.subkeys;
    if (longest_subkey_name) *longest_subkey_name = counts.longest_subkey_name;
    if (longest_class) *longest_class = 0;
    if (value_count) *value_count = counts.values;
    if (longest_value_name) *longest_value_name = counts.longest_value_name;
    if (longest_value_data) *longest_value_data = counts.longest_value_data;
    if (security_descriptor_size) *security_descriptor_size = 0;
    fill_time(tree_only(record->view) ? 0 : layers_time(record->view.layers), last_write_time);
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY handle, const char *name, DWORD, DWORD type, const BYTE *data, DWORD size) {
    const CommitPolicyCall call;
    commit_policy_commit_if_due();
    commit_policy_forget_last_ticket();
    registry_handle *record = resolve(handle);
    if (!record) return ERROR_INVALID_HANDLE;
    if (!data && size > 0) return ERROR_INVALID_PARAMETER;
    // A hive that cannot be written for what it holds says so, whatever the handle's rights: the walk opens
    // such keys for reading only, since a full-access open was refused.
    const std::string requested_name = name ? name : "";
    if (!view_writable(record->view)) {
        note_write_refusal(record->view, requested_name);
        return view_write_refusal(record->view);
    }
    if (!record->may_write) return ERROR_ACCESS_DENIED;
    const std::string bytes(reinterpret_cast<const char *>(data), data ? size : 0);
    if (RegistryKey *key = tree_only(record->view)) return set_tree_value(key, requested_name, type, bytes);
    return set_view_value(state(), record->view, requested_name, type, bytes);
}

LONG RegFlushKey(HKEY handle) {
    const CommitPolicyCall call;
    if (!resolve(handle)) return ERROR_INVALID_HANDLE;
    // Every source's changes, not only this key's: the caller is about to wait, and nothing accepted may
    // be only in memory meanwhile.
    return commit_policy_commit_all() ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

// The first layer that holds the name, as the value's read and write do.
const char *registry_value_origin(HKEY handle, const char *name) {
    const CommitPolicyCall call(CALL_READS_ONLY);
    registry_handle *record = resolve(handle);
    if (!record) return nullptr;
    const std::string wanted = name ? name : "";
    for (const KeyLayer &layer : record->view.layers) {
        if (layer.source) {
            if (layer.source->holds_value(layer.node, wanted)) return layer.source->name().c_str();
            continue;
        }
        if (!layer.tree) continue;
        const RegistryValue *value = key_find_value(layer.tree, wanted);
        if (!value) continue;
        const RegistrySource *source = value_source(*value);
        return source ? source->name().c_str() : nullptr;
    }
    return nullptr;
}

void registry_note_failure() { state().failed = true; }

// HKEY_LOCAL_MACHINE holds the classes unless a hive is mounted at the classes root itself; HKEY_USERS holds
// HKEY_CURRENT_USER where a Windows folder named the profile that HKEY_CURRENT_USER shows.
int registry_root_holds(HKEY outer, HKEY inner) {
    const CommitPolicyCall call;
    RegistryState &registry = loaded_state();
    if (outer == HKEY_LOCAL_MACHINE && inner == HKEY_CLASSES_ROOT)
        return registry.mounted_at.count(registry.tree.roots[ROOT_CLASSES_ROOT]) == 0;
    return outer == HKEY_USERS && inner == HKEY_CURRENT_USER && !registry.current_user_sid.empty();
}

// The run asks at its end: a hive file changed since it was read is said here, if no commit has said it.
int registry_failed() {
    const CommitPolicyCall call;  // a commit on the commit thread may note a failure
    RegistryState &registry = state();
    for (const std::unique_ptr<RegistrySource> &store : registry.hives.stores) store->note_if_changed_underneath();
    return registry.failed ? 1 : 0;
}

uint64_t registry_change_ticket() {
    const CommitPolicyCall call(CALL_READS_ONLY);
    return commit_policy_last_ticket();
}

uint64_t registry_settled_ticket() { return commit_policy_settled_ticket(); }

LONG registry_change_status(uint64_t ticket) { return commit_policy_change_status(ticket); }

int registry_files_access(RegistryFilesAccess *access) {
    const CommitPolicyCall call;
    const RegistryState &registry = loaded_state();
    std::vector<std::string> paths;
    for (const auto &source : registry.sources) paths.push_back(source->name());
    for (const auto &store : registry.hives.stores) paths.push_back(store->name());
    bool known = false;
    for (const std::string &path : paths) {
        struct stat info;
        if (stat(path.c_str(), &info) != 0) continue;
        if (!known) {
            *access = RegistryFilesAccess{0777, 1, 1, static_cast<unsigned>(info.st_uid),
                                          static_cast<unsigned>(info.st_gid)};
            known = true;
        }
        access->mode &= static_cast<unsigned>(info.st_mode) & 0777;
        if (access->owner != info.st_uid) access->common_owner = 0;
        if (access->group != info.st_gid) access->common_group = 0;
    }
    return known ? 1 : 0;
}

// A tree of .reg files is read in threads once every key is in enumeration order, which the first
// enumeration of a key would otherwise do as it goes, writing the key; the views of hives merged with tree
// keys read those keys' lists too.
unsigned registry_read_threads() {
    const CommitPolicyCall call;
    RegistryState &registry = loaded_state();
    // A tree that tree_prepare_all left to the walk (a small one, or one loaded on one processor), or
    // changed since, is put in order here, on this thread: a walk in threads may follow, whatever the answer.
    if (!registry.tree_prepared)
        for (RegistryKey *root : registry.tree.roots) tree_prepare_subtree(root);
    uint64_t hive_bytes = 0;
    for (const std::unique_ptr<RegistrySource> &store : registry.hives.stores) hive_bytes += store->commit_size_bytes();
    if (registry.tree.arena.keys_made < REGISTRY_SMALL_TREE_KEYS && hive_bytes < REGISTRY_SMALL_HIVE_BYTES) return 1;
    return usable_processors();
}

void registry_use_transaction_logs(int use) { state().use_logs = use != 0; }

void registry_name_sources(const char *const *sources, size_t count) {
    const CommitPolicyCall call;
    RegistryState &registry = state();
    registry.sources_named = true;
    registry.named_sources.assign(sources, sources + count);
    registry.source_name_known = false;
}

int registry_holds_times(const char **timeless_source) {
    const CommitPolicyCall call;
    const RegistryState &registry = loaded_state();
    if (timeless_source) *timeless_source = registry.timeless_source.empty() ? nullptr : registry.timeless_source.c_str();
    return registry.timeless_source.empty() ? 1 : 0;
}

LONG RegCloseKey(HKEY handle) {
    const CommitPolicyCall call(CALL_READS_ONLY);
    if (is_root_handle(handle)) return ERROR_SUCCESS;
    RegistryState &registry = state();
    registry_handle *record = find_open_handle(registry.handles, handle);
    if (!record) return ERROR_INVALID_HANDLE;
    give_back_handle(registry.handles, record);
    return ERROR_SUCCESS;
}
