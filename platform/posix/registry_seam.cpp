// The test seam of registry_seam.h: builds the registry in memory, key by key, in place of the sources of
// HIVEHOUND_REGISTRY. Keys made here are marked memory_only, so that a write to them changes memory alone.
#include "platform/posix/registry_seam.h"

#include <cstring>
#include <string>
#include <string_view>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/registry_handles.h"
#include "platform/posix/registry_state.h"
#include "platform/posix/registry_views.h"

namespace {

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

// The key that root handle `root` stands for in the test seam. HKEY_LOCAL_MACHINE\SOFTWARE\Classes is
// made (in memory) for the classes root when it is missing, so that keys added there land where it looks.
RegistryKey *seam_root(HKEY root) {
    RegistryState &registry = loaded_state();
    if (!is_root_handle(root)) return nullptr;
    const uintptr_t index = reinterpret_cast<uintptr_t>(root) - FIRST_ROOT_HANDLE;
    if (index != ROOT_CLASSES_ROOT) return registry.tree.roots[index];
    RegistryKey *machine = registry.tree.roots[ROOT_LOCAL_MACHINE];
    RegistryKey *software = key_find_child(machine, CLASSES_PATH[0]);
    RegistryKey *classes = software ? key_find_child(software, CLASSES_PATH[1]) : nullptr;
    if (!classes) {
        classes = key_add_child(key_add_child(machine, CLASSES_PATH[0]), CLASSES_PATH[1]);
        classes->memory_only = true;
        build_root_views(registry);
    }
    return classes;
}

// A new registry, as a new run would load it: nothing of the old one's failures either.
void drop_everything(RegistryState &registry) {
    registry_unload(registry);
    registry.failed = false;
}

}  // namespace

void registry_seam_reset() {
    const CommitPolicyCall call;
    RegistryState &registry = state();
    drop_everything(registry);
    registry.tree_prepared = false;
    tree_reset(registry.tree);
    for (auto &root : registry.tree.roots) root->memory_only = true;
    registry.loaded = true;
    build_root_views(registry);
}

void registry_seam_load_environment() {
    const CommitPolicyCall call;
    RegistryState &registry = state();
    drop_everything(registry);
    registry.loaded = false;
    loaded_state();
}

void registry_seam_add_key(HKEY root, const char *path, registry_seam_access access) {
    const CommitPolicyCall call;
    RegistryKey *key = seam_root(root);
    if (!key) return;
    key = make_path(key, path);
    key->access = access == SEAM_FULL_ACCESS  ? KEY_ACCESS_FULL
                  : access == SEAM_READ_ONLY ? KEY_ACCESS_READ_ONLY
                                             : KEY_ACCESS_NONE;
    build_root_views(state());  // the key may be the first of the classes
}

void registry_seam_set_value(HKEY root, const char *path, const char *name, DWORD type, const void *data,
                             DWORD size) {
    const CommitPolicyCall call;
    RegistryKey *key = seam_root(root);
    if (!key) return;
    key = make_path(key, path);
    key_set_value(key, name ? name : "", type, std::string_view(static_cast<const char *>(data), data ? size : 0),
                  nullptr);
    build_root_views(state());
}

LONG registry_seam_get_value(HKEY root, const char *path, const char *name, DWORD *type, BYTE *data, DWORD *size) {
    const CommitPolicyCall call;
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
