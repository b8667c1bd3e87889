// The in-memory registry that every source loads into and that the Reg* functions serve.
//
// A key keeps its subkeys in a vector, in enumeration order once `key_prepare_enumeration` has run, so
// RegEnumKeyExA reaches index n in O(1); a hash map from the upper-cased name finds a subkey by name. Values
// sit in a vector in stored order, found by name through a compact hash index of positions. Loading appends and marks the key
// unsorted; the sort (and the removal of deleted values) happens once, at the first enumeration, so loading
// a key with n entries costs O(n log n) in all, not O(n^2).
//
// Names compare as Windows compares them: both upper-cased (ASCII letters only; UTF-8 bytes compare as
// unsigned), so "_" sorts after the letters. The stored case is kept for display.
#ifndef HIVEHOUND_PLATFORM_POSIX_REGISTRY_TREE_H
#define HIVEHOUND_PLATFORM_POSIX_REGISTRY_TREE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/registry.h"

class RegistrySource;

enum KeyAccess { KEY_ACCESS_FULL, KEY_ACCESS_READ_ONLY, KEY_ACCESS_NONE };

enum { ROOT_CLASSES_ROOT, ROOT_CURRENT_USER, ROOT_LOCAL_MACHINE, ROOT_USERS, ROOT_COUNT };

struct RegistryValue {
    std::string name;
    DWORD type = REG_NONE;
    std::string data;                  // exactly the bytes RegEnumValueA returns
    RegistrySource *source = nullptr;  // the file that holds it; null for a value that lives in memory only
    bool deleted = false;              // removed during loading; dropped at the next enumeration
};

struct RegistryKey {
    std::string name;
    std::string upper_name;
    RegistryKey *parent = nullptr;
    int root = 0;
    KeyAccess access = KEY_ACCESS_FULL;
    bool memory_only = false;                  // made through the test seam: writes change memory only
    RegistrySource *section_source = nullptr;  // last source with a section for this key: new values go there
    uint64_t last_write_time = 0;              // 100 ns units since 1601, as FILETIME counts

    std::vector<std::unique_ptr<RegistryKey>> children;
    std::unordered_map<std::string, RegistryKey *> child_by_upper_name;
    std::vector<RegistryValue> values;
    // Open-addressing index of `values` by name without regard to case: each slot holds a value's position
    // + 1, or 0 when empty. Slots of deleted values stay until the next rebuild; a lookup steps over them.
    // Four bytes a slot rather than a node with a copy of the name: a million values cost 8 MB, not 80.
    std::vector<uint32_t> value_slots;
    size_t used_value_slots = 0;
    bool children_unsorted = false;
    size_t deleted_values = 0;

    RegistryKey() = default;
    RegistryKey(const RegistryKey &) = delete;
    RegistryKey &operator=(const RegistryKey &) = delete;
    ~RegistryKey();  // iterative: a tree thousands of levels deep must not exhaust the stack
};

struct RegistryTree {
    std::unique_ptr<RegistryKey> roots[ROOT_COUNT];
};

extern const char *const ROOT_NAMES[ROOT_COUNT];

std::string upper_ascii(std::string_view text);

// Gives a tree with four empty roots.
void tree_reset(RegistryTree &tree);

RegistryKey *key_find_child(RegistryKey *key, std::string_view name);
// Finds or creates the subkey; a new one inherits nothing but its place.
RegistryKey *key_add_child(RegistryKey *key, std::string_view name);
// Removes the subkey with its whole subtree. Pointers into that subtree are invalid afterwards.
void key_delete_child(RegistryKey *key, std::string_view name);

RegistryValue *key_find_value(RegistryKey *key, std::string_view name);
// Replaces the value's type, data and source in place (it keeps its position) or appends a new value.
// May reallocate the value vector: pointers to values of this key are invalid afterwards.
RegistryValue &key_set_value(RegistryKey *key, std::string_view name, DWORD type, std::string data,
                             RegistrySource *source);
void key_delete_value(RegistryKey *key, std::string_view name);

// Puts subkeys in enumeration order and drops deleted values. Cheap when nothing changed since the last call.
void key_prepare_enumeration(RegistryKey *key);

// The key's path below its root, parts in stored case.
std::vector<std::string> key_path_parts(const RegistryKey *key);

#endif
