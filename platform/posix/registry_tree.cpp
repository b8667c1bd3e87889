// The in-memory registry tree: creation, lookup, deletion and the lazy ordering described in registry_tree.h.
#include "platform/posix/registry_tree.h"

#include <algorithm>

// Keeps the registry as trees of keys, one tree per root, and finds keys and values by name
// regardless of ASCII case. Each key owns its children in a vector, with a map from uppercased
// name to raw pointer beside it; values sit in another vector, mapped to their index. Every add or
// delete must update both sides. Sorting children and dropping deleted values wait for
// key_prepare_enumeration, which has to run before either vector is walked in order.
const char *const ROOT_NAMES[ROOT_COUNT] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                            "HKEY_USERS"};

// Moves descendants onto a heap-held list and strips each key of its children before it dies, so a
// deeply nested tree cannot exhaust the call stack through recursive destructors.
RegistryKey::~RegistryKey() {
    std::vector<std::unique_ptr<RegistryKey>> pending = std::move(children);
    while (!pending.empty()) {
        std::unique_ptr<RegistryKey> key = std::move(pending.back());
        pending.pop_back();
        for (auto &child : key->children) pending.push_back(std::move(child));
        key->children.clear();
    }
}

// Bytes outside a to z pass unchanged, whatever the locale, so names differing only in the case of
// a non-ASCII letter stay distinct.
std::string upper_ascii(std::string_view text) {
    std::string upper(text);
    for (char &c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Replacing a root frees its whole former tree, so key pointers taken earlier dangle.
void tree_reset(RegistryTree &tree) {
    for (int root = 0; root < ROOT_COUNT; ++root) {
        tree.roots[root] = std::make_unique<RegistryKey>();
        tree.roots[root]->name = ROOT_NAMES[root];
        tree.roots[root]->upper_name = ROOT_NAMES[root];
        tree.roots[root]->root = root;
    }
}

RegistryKey *key_find_child(RegistryKey *key, std::string_view name) {
    auto found = key->child_by_upper_name.find(upper_ascii(name));
    return found == key->child_by_upper_name.end() ? nullptr : found->second;
}

// An existing child is returned as it is, keeping its first spelling.
RegistryKey *key_add_child(RegistryKey *key, std::string_view name) {
    std::string upper = upper_ascii(name);
    auto found = key->child_by_upper_name.find(upper);
    if (found != key->child_by_upper_name.end()) return found->second;
    auto child = std::make_unique<RegistryKey>();
    child->name = std::string(name);
    child->upper_name = upper;
    child->parent = key;
    child->root = key->root;
    RegistryKey *raw = child.get();
    key->child_by_upper_name.emplace(std::move(upper), raw);
    key->children.push_back(std::move(child));
    key->children_unsorted = true;
    return raw;
}

// Destroys the whole subtree. The remaining children keep their relative order, so no new sort is
// needed.
void key_delete_child(RegistryKey *key, std::string_view name) {
    auto found = key->child_by_upper_name.find(upper_ascii(name));
    if (found == key->child_by_upper_name.end()) return;
    RegistryKey *doomed = found->second;
    key->child_by_upper_name.erase(found);
    auto at = std::find_if(key->children.begin(), key->children.end(),
                           [doomed](const std::unique_ptr<RegistryKey> &child) { return child.get() == doomed; });
    key->children.erase(at);
}

RegistryValue *key_find_value(RegistryKey *key, std::string_view name) {
    auto found = key->value_by_upper_name.find(upper_ascii(name));
    return found == key->value_by_upper_name.end() ? nullptr : &key->values[found->second];
}

// Overwriting keeps the value's position and original spelling. The returned reference holds only
// until the vector next grows or is compacted.
RegistryValue &key_set_value(RegistryKey *key, std::string_view name, DWORD type, std::string data,
                             RegistrySource *source) {
    std::string upper = upper_ascii(name);
    auto found = key->value_by_upper_name.find(upper);
    if (found != key->value_by_upper_name.end()) {
        RegistryValue &value = key->values[found->second];
        value.type = type;
        value.data = std::move(data);
        value.source = source;
        return value;
    }
    key->value_by_upper_name.emplace(std::move(upper), key->values.size());
    RegistryValue value;
    value.name = std::string(name);
    value.type = type;
    value.data = std::move(data);
    value.source = source;
    key->values.push_back(std::move(value));
    return key->values.back();
}

// The slot stays as a marker so that later indexes remain right. Setting the name again appends a
// new value instead of reviving this slot.
void key_delete_value(RegistryKey *key, std::string_view name) {
    auto found = key->value_by_upper_name.find(upper_ascii(name));
    if (found == key->value_by_upper_name.end()) return;
    RegistryValue &value = key->values[found->second];
    value.deleted = true;
    value.data.clear();
    key->value_by_upper_name.erase(found);
    ++key->deleted_values;
}

void key_prepare_enumeration(RegistryKey *key) {
    if (key->children_unsorted) {
        // Only the owning pointers move, so the raw pointers in the map stay valid.
        std::stable_sort(key->children.begin(), key->children.end(),
                         [](const std::unique_ptr<RegistryKey> &a, const std::unique_ptr<RegistryKey> &b) {
                             return a->upper_name < b->upper_name;
                         });
        key->children_unsorted = false;
    }
    if (key->deleted_values > 0) {
        key->values.erase(std::remove_if(key->values.begin(), key->values.end(),
                                         [](const RegistryValue &value) { return value.deleted; }),
                          key->values.end());
        // Compaction shifts indexes: with A, B, C and B deleted, C moves from 2 to 1.
        key->value_by_upper_name.clear();
        for (size_t i = 0; i < key->values.size(); ++i) {
            key->value_by_upper_name.emplace(upper_ascii(key->values[i].name), i);
        }
        key->deleted_values = 0;
    }
}

// Walks up to the parentless root, whose name is left out, then reverses; a root itself gives an
// empty list.
std::vector<std::string> key_path_parts(const RegistryKey *key) {
    std::vector<std::string> parts;
    for (; key->parent != nullptr; key = key->parent) parts.push_back(key->name);
    std::reverse(parts.begin(), parts.end());
    return parts;
}
