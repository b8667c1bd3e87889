// The registry calls of platform/registry.h, served from the in-memory tree of registry_tree.h.
//
// The tree is built at the first registry call, from the sources that HIVEHOUND_REGISTRY names (one after
// the other, later sources winning), or by the test seam of registry_seam.h instead. Every call after that
// works on memory alone except RegSetValueExA, which hands the change to the value's source first and
// changes memory only once the source has accepted it. Sources keep accepted changes in memory and write
// them at the moments of commit/commit_policy.h: every call here first gives the policy its cheap check,
// and RegFlushKey commits at once.
//
// Roots: HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes, as on Windows; the sources put the
// keys of [HKEY_CLASSES_ROOT\...] sections there, so both handles reach the same keys and a write through
// either goes to the source that holds the value. The tree's own classes root stays empty and is what the
// handle serves while that key does not exist. HKEY_CURRENT_USER is a root of its own: a file does not say
// which profile under HKEY_USERS it belongs to.
//
// Handles: the four predefined roots are fixed numbers; every other handle is a small record made by
// RegOpenKeyExA and freed by RegCloseKey, kept in a set so that a stale or foreign handle is refused with
// ERROR_INVALID_HANDLE rather than followed. Keys are never removed once loading is over (only a seam reset
// removes them, and it closes every handle), so a handle's key pointer stays valid while the handle lives.
//
// Cost: opening a key is one hash lookup per path part; enumerating index n is a vector access once the key
// has been put in order (key_prepare_enumeration, once per key after a change), so a walk is linear in the
// size of the tree.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/registry_seam.h"
#include "platform/posix/tree/registry_source.h"
#include "platform/posix/tree/registry_tree.h"
#include "platform/registry.h"

struct registry_handle {
    RegistryKey *key;
    bool may_write;  // opened with KEY_SET_VALUE among its rights
};

namespace {

const uintptr_t FIRST_ROOT_HANDLE = 0x80000000u;
// Where HKEY_CLASSES_ROOT lies below HKEY_LOCAL_MACHINE.
const char *const CLASSES_PATH[] = {"SOFTWARE", "Classes"};
const char REGISTRY_VARIABLE[] = "HIVEHOUND_REGISTRY";

// Rights that ask to change the key, its values or its security: refused on a key that cannot be written.
const REGSAM KEY_SET_VALUE_RIGHT = 0x0002;
const REGSAM WRITE_RIGHTS = 0x0002 | 0x0004 | 0x0020 | 0x10000 | 0x40000 | 0x80000;

struct RegistryState {
    bool loaded = false;
    bool failed = false;  // see registry_failed()
    RegistryTree tree;
    std::vector<std::unique_ptr<RegistrySource>> sources;
    std::unordered_set<registry_handle *> open_handles;
    // The subkey that RegEnumKeyExA gave last, and its parent: the walk opens it by name right after, and
    // a look at it saves the lookup among its siblings.
    const RegistryKey *listed_parent = nullptr;
    RegistryKey *listed_child = nullptr;
};

// Never destroyed: the process ends with the registry still in use, and freeing a tree of a million values
// one by one at exit would only cost time.
RegistryState &state() {
    static RegistryState *registry = new RegistryState;
    return *registry;
}

void close_all_handles(RegistryState &registry) {
    registry.listed_parent = nullptr;
    registry.listed_child = nullptr;
    for (registry_handle *handle : registry.open_handles) delete handle;
    registry.open_handles.clear();
}

std::vector<std::string> split_locations(const char *list) {
    std::vector<std::string> locations;
    std::string current;
    for (const char *at = list;; ++at) {
        if (*at == ';' || *at == '\0') {
            if (!current.empty()) locations.push_back(current);
            current.clear();
            if (*at == '\0') break;
        } else {
            current += *at;
        }
    }
    return locations;
}

void load_from_environment(RegistryState &registry) {
    const char *list = getenv(REGISTRY_VARIABLE);
    const std::vector<std::string> locations = split_locations(list ? list : "");
    if (locations.empty()) {
        fprintf(stderr,
                "hivehound: no registry is named, so every root key is empty. Set %s to the .reg files to "
                "search, separated by \";\", for example %s=\"user.reg;machine.reg\".\n",
                REGISTRY_VARIABLE, REGISTRY_VARIABLE);
        return;
    }
    for (const std::string &location : locations) {
        // Out of memory is that source's failure, not the run's end: the others are still loaded.
        try {
            std::unique_ptr<RegistrySource> source = registry_source_open(location);
            if (source->load(registry.tree))
                registry.sources.push_back(std::move(source));
            else
                registry.failed = true;
        } catch (const std::bad_alloc &) {
            fprintf(stderr, "hivehound: cannot load registry file %s: out of memory\n", location.c_str());
            registry.failed = true;
        }
    }
}

RegistryState &loaded_state() {
    RegistryState &registry = state();
    if (!registry.loaded) {
        registry.loaded = true;
        tree_reset(registry.tree);
        load_from_environment(registry);
    }
    return registry;
}

bool is_root_handle(HKEY handle) {
    const uintptr_t number = reinterpret_cast<uintptr_t>(handle);
    return number >= FIRST_ROOT_HANDLE && number < FIRST_ROOT_HANDLE + ROOT_COUNT;
}

// The key that root handle `root` stands for. With `create`, HKEY_LOCAL_MACHINE\SOFTWARE\Classes is made
// (in memory) when it is missing, so that keys added through the classes handle land where it looks.
RegistryKey *root_key(RegistryState &registry, HKEY root, bool create) {
    const uintptr_t index = reinterpret_cast<uintptr_t>(root) - FIRST_ROOT_HANDLE;
    if (index != ROOT_CLASSES_ROOT) return registry.tree.roots[index];
    RegistryKey *machine = registry.tree.roots[ROOT_LOCAL_MACHINE];
    RegistryKey *classes = nullptr;
    RegistryKey *software = key_find_child(machine, CLASSES_PATH[0]);
    if (software) classes = key_find_child(software, CLASSES_PATH[1]);
    if (!classes && create) {
        classes = key_add_child(key_add_child(machine, CLASSES_PATH[0]), CLASSES_PATH[1]);
        classes->memory_only = true;
    }
    return classes ? classes : registry.tree.roots[ROOT_CLASSES_ROOT];
}

// The key behind `handle`, or null for a handle that is neither a root nor open.
RegistryKey *resolve(HKEY handle, bool *may_write) {
    RegistryState &registry = loaded_state();
    if (is_root_handle(handle)) {
        RegistryKey *root = root_key(registry, handle, false);
        *may_write = root->access == KEY_ACCESS_FULL;
        return root;
    }
    if (registry.open_handles.count(handle) == 0) return nullptr;
    *may_write = handle->may_write;
    return handle->key;
}

// Follows a path of "\"-separated names below `key`; empty parts are skipped. Null when a part is missing.
RegistryKey *find_path(RegistryKey *key, const char *path) {
    const char *at = path ? path : "";
    while (key && *at) {
        const char *end = strchr(at, '\\');
        const size_t length = end ? static_cast<size_t>(end - at) : strlen(at);
        if (length > 0) key = key_find_child(key, std::string_view(at, length));
        at += length;
        if (*at == '\\') ++at;
    }
    return key;
}

RegistryKey *make_path(RegistryKey *key, const char *path) {
    const char *at = path ? path : "";
    while (*at) {
        const char *end = strchr(at, '\\');
        const size_t length = end ? static_cast<size_t>(end - at) : strlen(at);
        if (length > 0) {
            key = key_add_child(key, std::string_view(at, length));
            key->memory_only = true;
        }
        at += length;
        if (*at == '\\') ++at;
    }
    return key;
}

void fill_time(const RegistryKey *key, FILETIME *time) {
    if (!time) return;
    time->dwLowDateTime = static_cast<DWORD>(key->last_write_time);
    time->dwHighDateTime = static_cast<DWORD>(key->last_write_time >> 32);
}

// A text whose stored data go on after a zero byte ("hello\0world") reads as its part before that byte
// through the single-byte interface, which is all that a caller sees of it and all that a new text written
// in its place replaces: the bytes from the first zero byte on are kept, never dropped unseen. Only a new
// text of one terminated string takes this path; data with zero bytes of their own are stored as given.
void keep_data_after_zero(DWORD old_type, std::string_view old_data, DWORD type, std::string *bytes) {
    const bool texts = (type == REG_SZ || type == REG_EXPAND_SZ) && old_type == type;
    if (!texts || bytes->empty() || bytes->find('\0') != bytes->size() - 1) return;
    const size_t zero = old_data.find('\0');
    if (zero == std::string_view::npos || zero + 1 >= old_data.size()) return;
    bytes->pop_back();
    bytes->append(old_data.substr(zero));
}

RegistryKey *seam_root(HKEY root) {
    RegistryState &registry = loaded_state();
    if (!is_root_handle(root)) return nullptr;
    return root_key(registry, root, true);
}

}  // namespace

LONG RegOpenKeyExA(HKEY parent, const char *subkey, DWORD, REGSAM access, HKEY *result) {
    commit_policy_tick();
    if (!result) return ERROR_INVALID_PARAMETER;
    bool parent_may_write = false;
    RegistryKey *key = resolve(parent, &parent_may_write);
    if (!key) return ERROR_INVALID_HANDLE;
    RegistryState &registry = state();
    if (key == registry.listed_parent && subkey && same_name(key_name(registry.listed_child), subkey)) {
        key = registry.listed_child;
    } else {
        key = find_path(key, subkey);
    }
    if (!key) return ERROR_FILE_NOT_FOUND;
    if (key->access == KEY_ACCESS_NONE) return ERROR_ACCESS_DENIED;
    if ((access & WRITE_RIGHTS) != 0 && key->access != KEY_ACCESS_FULL) return ERROR_ACCESS_DENIED;
    registry_handle *handle = new registry_handle{key, (access & KEY_SET_VALUE_RIGHT) != 0};
    registry.open_handles.insert(handle);
    *result = handle;
    return ERROR_SUCCESS;
}

LONG RegEnumKeyExA(HKEY handle, DWORD index, char *name, DWORD *name_size, DWORD *, char *class_name,
                   DWORD *class_size, FILETIME *last_write_time) {
    commit_policy_tick();
    bool may_write = false;
    RegistryKey *key = resolve(handle, &may_write);
    if (!key) return ERROR_INVALID_HANDLE;
    if (!name || !name_size || (class_name && !class_size)) return ERROR_INVALID_PARAMETER;
    key_prepare_enumeration(key);
    if (index >= key->child_count) return ERROR_NO_MORE_ITEMS;
    const RegistryKey *child = key->children[index];
    // As on Windows: when the name or the (always empty) class does not fit, nothing is copied and the
    // sizes are left as they were.
    if (child->name_length >= *name_size) return ERROR_MORE_DATA;
    if (class_name && *class_size == 0) return ERROR_MORE_DATA;
    memcpy(name, child->name, child->name_length + 1);
    *name_size = child->name_length;
    if (class_name) class_name[0] = '\0';
    if (class_size) *class_size = 0;
    fill_time(child, last_write_time);
    state().listed_parent = key;
    state().listed_child = key->children[index];
    return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY handle, DWORD index, char *name, DWORD *name_size, DWORD *, DWORD *type, BYTE *data,
                   DWORD *data_size) {
    commit_policy_tick();
    bool may_write = false;
    RegistryKey *key = resolve(handle, &may_write);
    if (!key) return ERROR_INVALID_HANDLE;
    if (!name || !name_size || (data && !data_size)) return ERROR_INVALID_PARAMETER;
    key_prepare_enumeration(key);
    if (index >= key->value_count) return ERROR_NO_MORE_ITEMS;
    const RegistryValue &value = key->values[index];
    static std::string scratch;  // data that their source decodes on demand
    const std::string_view bytes = value_data(value, &scratch);
    const DWORD size = static_cast<DWORD>(bytes.size());
    if (type) *type = value.type;
    // As Windows does: when the name or the data do not fit, neither is copied, the name size stays as it
    // was (the caller cannot learn the name's length here), and the data size says how many bytes the data
    // need.
    if (value.name_length >= *name_size || (data && size > *data_size)) {
        if (data_size) *data_size = size;
        return ERROR_MORE_DATA;
    }
    memcpy(name, value.name, value.name_length + 1);
    *name_size = value.name_length;
    if (data && size > 0) memcpy(data, bytes.data(), size);
    if (data_size) *data_size = size;
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY handle, const char *name, DWORD, DWORD type, const BYTE *data, DWORD size) {
    commit_policy_tick();
    bool may_write = false;
    RegistryKey *key = resolve(handle, &may_write);
    if (!key) return ERROR_INVALID_HANDLE;
    if (!data && size > 0) return ERROR_INVALID_PARAMETER;
    if (!may_write || key->access != KEY_ACCESS_FULL) return ERROR_ACCESS_DENIED;
    const std::string requested_name = name ? name : "";
    std::string bytes(reinterpret_cast<const char *>(data), data ? size : 0);

    RegistryValue *value = key_find_value(key, requested_name);
    if (value) {
        std::string scratch;
        keep_data_after_zero(value->type, value_data(*value, &scratch), type, &bytes);
    }
    RegistrySource *source = value ? value->source : key->section_source;
    if (source) {
        if (!source->writable()) return ERROR_ACCESS_DENIED;
        const LONG status =
            source->write_value(*key, value ? std::string(value_name(*value)) : requested_name, type, bytes, value);
        if (status != ERROR_SUCCESS) return status;
    } else if (!value && !key->memory_only) {
        return ERROR_ACCESS_DENIED;  // a key that only appears as a parent in the files: no file to hold the value
    }
    key_set_value(key, requested_name, type, bytes, source);
    return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY handle) {
    bool may_write = false;
    if (!resolve(handle, &may_write)) return ERROR_INVALID_HANDLE;
    // Every source's changes, not only this key's: the caller is about to wait, and nothing accepted may
    // be only in memory meanwhile.
    return commit_policy_commit_all() ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

void registry_note_failure() { state().failed = true; }

int registry_root_holds(HKEY outer, HKEY inner) {
    return outer == HKEY_LOCAL_MACHINE && inner == HKEY_CLASSES_ROOT;
}

int registry_failed() { return state().failed ? 1 : 0; }

LONG RegCloseKey(HKEY handle) {
    commit_policy_tick();
    if (is_root_handle(handle)) return ERROR_SUCCESS;
    RegistryState &registry = state();
    if (registry.open_handles.erase(handle) == 0) return ERROR_INVALID_HANDLE;
    delete handle;
    return ERROR_SUCCESS;
}

void registry_seam_reset() {
    commit_policy_commit_all();  // the sources go, so their pending changes go to their files first
    RegistryState &registry = state();
    close_all_handles(registry);
    registry.sources.clear();
    tree_reset(registry.tree);
    for (auto &root : registry.tree.roots) root->memory_only = true;
    registry.loaded = true;
}

void registry_seam_load_environment() {
    commit_policy_commit_all();
    RegistryState &registry = state();
    registry.failed = false;  // a new start, as in a new process
    close_all_handles(registry);
    registry.sources.clear();
    registry.loaded = false;
    registry.failed = false;  // a load afresh, as a new run makes it
    loaded_state();
}

void registry_seam_add_key(HKEY root, const char *path, registry_seam_access access) {
    RegistryKey *key = seam_root(root);
    if (!key) return;
    key = make_path(key, path);
    key->access = access == SEAM_FULL_ACCESS  ? KEY_ACCESS_FULL
                  : access == SEAM_READ_ONLY ? KEY_ACCESS_READ_ONLY
                                             : KEY_ACCESS_NONE;
}

void registry_seam_set_value(HKEY root, const char *path, const char *name, DWORD type, const void *data,
                             DWORD size) {
    RegistryKey *key = seam_root(root);
    if (!key) return;
    key = make_path(key, path);
    key_set_value(key, name ? name : "", type, std::string_view(static_cast<const char *>(data), data ? size : 0),
                  nullptr);
}

LONG registry_seam_get_value(HKEY root, const char *path, const char *name, DWORD *type, BYTE *data, DWORD *size) {
    RegistryKey *key = seam_root(root);
    if (!key) return ERROR_INVALID_HANDLE;
    key = find_path(key, path);
    if (!key) return ERROR_FILE_NOT_FOUND;
    const RegistryValue *value = key_find_value(key, name ? name : "");
    if (!value) return ERROR_FILE_NOT_FOUND;
    if (data && !size) return ERROR_INVALID_PARAMETER;
    std::string scratch;
    const std::string_view bytes = value_data(*value, &scratch);
    const DWORD needed = static_cast<DWORD>(bytes.size());
    if (type) *type = value->type;
    if (data && needed > *size) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (data && needed > 0) memcpy(data, bytes.data(), needed);
    if (size) *size = needed;
    return ERROR_SUCCESS;
}
