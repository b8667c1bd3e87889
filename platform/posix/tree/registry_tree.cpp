// The in-memory registry tree: creation, lookup, deletion and the lazy ordering described in registry_tree.h.
#include "platform/posix/tree/registry_tree.h"

#include <algorithm>

const char *const ROOT_NAMES[ROOT_COUNT] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                            "HKEY_USERS"};

RegistryKey::~RegistryKey() {
    std::vector<std::unique_ptr<RegistryKey>> pending = std::move(children);
    while (!pending.empty()) {
        std::unique_ptr<RegistryKey> key = std::move(pending.back());
        pending.pop_back();
        for (auto &child : key->children) pending.push_back(std::move(child));
        key->children.clear();
    }
}

std::string upper_ascii(std::string_view text) {
    std::string upper(text);
    for (char &c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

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

void key_delete_child(RegistryKey *key, std::string_view name) {
    auto found = key->child_by_upper_name.find(upper_ascii(name));
    if (found == key->child_by_upper_name.end()) return;
    RegistryKey *doomed = found->second;
    key->child_by_upper_name.erase(found);
    auto at = std::find_if(key->children.begin(), key->children.end(),
                           [doomed](const std::unique_ptr<RegistryKey> &child) { return child.get() == doomed; });
    key->children.erase(at);
}

namespace {

char upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// FNV-1a over the upper-cased bytes.
uint64_t name_hash(std::string_view name) {
    uint64_t hash = 14695981039346656037ull;
    for (char c : name) hash = (hash ^ static_cast<unsigned char>(upper_char(c))) * 1099511628211ull;
    return hash;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (upper_char(a[i]) != upper_char(b[i])) return false;
    }
    return true;
}

void index_place(std::vector<uint32_t> &slots, const RegistryValue &value, size_t position) {
    const size_t mask = slots.size() - 1;
    size_t slot = name_hash(value.name) & mask;
    while (slots[slot] != 0) slot = (slot + 1) & mask;
    slots[slot] = static_cast<uint32_t>(position + 1);
}

// Rebuilds the index for the live values, with room for `expected` of them at most half full.
void index_rebuild(RegistryKey *key, size_t expected) {
    size_t size = 16;
    while (size < expected * 2) size *= 2;
    key->value_slots.assign(size, 0);
    key->used_value_slots = 0;
    for (size_t i = 0; i < key->values.size(); ++i) {
        if (key->values[i].deleted) continue;
        index_place(key->value_slots, key->values[i], i);
        ++key->used_value_slots;
    }
}

void index_add(RegistryKey *key, size_t position) {
    if ((key->used_value_slots + 1) * 2 > key->value_slots.size()) {
        index_rebuild(key, key->values.size() - key->deleted_values);  // `position` is among them already
        return;
    }
    index_place(key->value_slots, key->values[position], position);
    ++key->used_value_slots;
}

long index_find(const RegistryKey *key, std::string_view name) {
    if (key->value_slots.empty()) return -1;
    const size_t mask = key->value_slots.size() - 1;
    for (size_t slot = name_hash(name) & mask; key->value_slots[slot] != 0; slot = (slot + 1) & mask) {
        const size_t position = key->value_slots[slot] - 1;
        const RegistryValue &value = key->values[position];
        if (!value.deleted && same_name(value.name, name)) return static_cast<long>(position);
    }
    return -1;
}

}  // namespace

RegistryValue *key_find_value(RegistryKey *key, std::string_view name) {
    const long position = index_find(key, name);
    return position < 0 ? nullptr : &key->values[static_cast<size_t>(position)];
}

RegistryValue &key_set_value(RegistryKey *key, std::string_view name, DWORD type, std::string data,
                             RegistrySource *source) {
    const long position = index_find(key, name);
    if (position >= 0) {
        RegistryValue &value = key->values[static_cast<size_t>(position)];
        value.type = type;
        value.data = std::move(data);
        value.source = source;
        return value;
    }
    RegistryValue value;
    value.name = std::string(name);
    value.type = type;
    value.data = std::move(data);
    value.source = source;
    key->values.push_back(std::move(value));
    index_add(key, key->values.size() - 1);
    return key->values.back();
}

void key_delete_value(RegistryKey *key, std::string_view name) {
    RegistryValue *value = key_find_value(key, name);
    if (!value) return;
    value->deleted = true;
    value->data.clear();
    ++key->deleted_values;
}

void key_prepare_enumeration(RegistryKey *key) {
    if (key->children_unsorted) {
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
        key->deleted_values = 0;
        index_rebuild(key, key->values.size());
    }
}

std::vector<std::string> key_path_parts(const RegistryKey *key) {
    std::vector<std::string> parts;
    for (; key->parent != nullptr; key = key->parent) parts.push_back(key->name);
    std::reverse(parts.begin(), parts.end());
    return parts;
}
