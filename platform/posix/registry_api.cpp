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
// size of the tree.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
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

LONG RegEnumKeyExA(HKEY handle, DWORD index, char *name, DWORD *name_size, DWORD *, char *class_name,
                   DWORD *class_size, FILETIME *last_write_time) {
    const CommitPolicyCall call;
    registry_handle *record = resolve(handle);
    if (!record) return ERROR_INVALID_HANDLE;
    if (!name || !name_size || (class_name && !class_size)) return ERROR_INVALID_PARAMETER;
    std::string_view child_name;
    uint64_t time_stamp;
    if (RegistryKey *key = tree_only(record->view)) {
        key_prepare_enumeration(key);
        if (index >= key->child_count) return ERROR_NO_MORE_ITEMS;
        child_name = key_name(key->children[index]);
        time_stamp = 0;  // a tree key has no time
        ListedChild &listed = listed_child();
        listed.parent = key;
        listed.child = key->children[index];
        // The walk's next steps: this subkey's own lists, which it reads once opened (its record is at hand
        // now), and the next subkey's record. Keys lie in file order, not in the walk's, so each is a miss.
        __builtin_prefetch(listed.child->children);
        __builtin_prefetch(listed.child->values);
        if (index + 1 < key->child_count) __builtin_prefetch(key->children[index + 1]);
    } else {
        prepare_children(&record->view);
        if (index >= record->view.children.size()) return ERROR_NO_MORE_ITEMS;
        child_name = record->view.children[index].name;
        time_stamp = record->view.children[index].time;
        ListedChild &listed = listed_child();
        listed.view = &record->view;
        listed.view_child = index;
    }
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
    const RegistryValue *tree_value = nullptr;
    thread_local SourceValue hive_value;  // its strings keep their room from one value to the next
    size_t served_size = 0;
    if (RegistryKey *key = tree_only(record->view)) {
        key_prepare_enumeration(key);
        if (index >= key->value_count) return ERROR_NO_MORE_ITEMS;
        tree_value = &key->values[index];
        if (index + 1 < key->value_count) value_prefetch(key->values[index + 1]);  // the walk's next step
    } else {
        prepare_values(&record->view);
        // A value that cannot be read is reported and passed over: the next one takes its index, so the
        // enumeration goes on as if the list had never held it.
        for (;;) {
            if (index >= record->view.values.size()) return ERROR_NO_MORE_ITEMS;
            const ViewValue &entry = record->view.values[index];
            record->view.last_value = index;
            if (entry.layer.tree) {
                tree_value = &entry.layer.tree->values[entry.tree_index];
                break;
            }
            if (entry.layer.source->read(entry.ref, data ? *data_size : 0, &hive_value, &served_size)) break;
            entry.layer.source->report_unreadable_value(entry.layer.node, entry.ref);
            record->view.values.erase(record->view.values.begin() + index);
        }
    }
    thread_local std::string scratch;  // data that their source decodes on demand
    const std::string_view stored_name = tree_value ? value_name(*tree_value) : std::string_view(hive_value.name);
    // A caller that asks for neither the data nor their size (a walk that looks at the type first) spares
    // the source the decoding of data held in its own form.
    const bool data_asked = data || data_size;
    const std::string_view bytes = !tree_value ? std::string_view(hive_value.data)
                                   : data_asked ? value_data(*tree_value, &scratch)
                                                : std::string_view();
    const DWORD size = static_cast<DWORD>(tree_value ? bytes.size() : served_size);
    if (type) *type = tree_value ? tree_value->type : hive_value.type;
    // As Windows does: when the name or the data do not fit, neither is copied, the name size stays as it
    // was (the caller cannot learn the name's length here), and the data size says how many bytes the data
    // need.
    if (stored_name.size() >= *name_size || (data && size > *data_size)) {
        if (data_size) *data_size = size;
        return ERROR_MORE_DATA;
    }
    memcpy(name, stored_name.data(), stored_name.size());
    name[stored_name.size()] = '\0';
    *name_size = static_cast<DWORD>(stored_name.size());
    if (data && size > 0) memcpy(data, bytes.data(), size);
    if (data_size) *data_size = size;
    return ERROR_SUCCESS;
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
