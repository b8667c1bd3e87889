// The registry's root keys that this program serves, each under its long and its short name: the one table
// of root names for the whole program (the .reg readers, the tree, the hive mounts, the CLI's roots, --key).
//
// The entries stand in the order of their handles (HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE,
// HKEY_USERS). A caller with an order of its own (the search order of the roots, the tree's root numbers)
// maps its order to entries; nothing here depends on it.
#ifndef HIVEHOUND_FORMAT_ROOT_NAMES_H
#define HIVEHOUND_FORMAT_ROOT_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/registry.h"

struct RootName {
    const char *long_name;   // HKEY_CURRENT_USER
    const char *short_name;  // HKCU
    HKEY key;
    uint8_t long_length, short_length;  // of the two names, for the look-up in a file's units
};

constexpr int ROOT_NAME_COUNT = 4;
extern const RootName ROOT_NAME_TABLE[ROOT_NAME_COUNT];

// The entry of the root that `spelling` names, by its long or short name in any ASCII case; null for any
// other text.
const RootName *root_name_find(std::string_view spelling);

// The same for a name in the code units of a file (bytes, or 16-bit units of UTF-16LE); units beyond ASCII
// name no root.
template <typename Unit>
const RootName *root_name_find_units(const Unit *begin, const Unit *end) {
    const size_t length = static_cast<size_t>(end - begin);
    const auto same = [&](const char *name) {
        for (size_t i = 0; i < length; ++i) {
            uint32_t unit = static_cast<uint32_t>(begin[i]);
            if (unit >= 'a' && unit <= 'z') unit -= 'a' - 'A';
            if (unit != static_cast<unsigned char>(name[i])) return false;
        }
        return true;
    };
    for (const RootName &root : ROOT_NAME_TABLE) {
        if ((length == root.long_length && same(root.long_name)) || (length == root.short_length && same(root.short_name)))
            return &root;
    }
    return nullptr;
}

// The entry of handle `key`; null for a handle that is no root of the table.
const RootName *root_name_of(HKEY key);

#endif
