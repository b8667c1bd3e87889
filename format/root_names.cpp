// The one table of root names; see root_names.h.
#include "format/root_names.h"

// Finds a root key by spelling or handle, scanning one constant table. Names must be string
// literals: `sizeof` then counts the characters plus the terminating null, so "HKCU" gives 5 - 1 =
// 4.
#define ROOT_NAME(long_name, short_name, key) {long_name, short_name, key, sizeof long_name - 1, sizeof short_name - 1}

// Names stay in upper case, since the look-ups by name fold only the caller's text.
const RootName ROOT_NAME_TABLE[ROOT_NAME_COUNT] = {
    ROOT_NAME("HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT),
    ROOT_NAME("HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER),
    ROOT_NAME("HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE),
    ROOT_NAME("HKEY_USERS", "HKU", HKEY_USERS),
};

#undef ROOT_NAME

namespace {

char upper_ascii_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_case(std::string_view text, std::string_view upper) {
    // Keeps upper[i] in range and stops a mere prefix such as "HKEY" from matching.
    if (text.size() != upper.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (upper_ascii_char(text[i]) != upper[i]) return false;
    }
    return true;
}

}  // namespace

const RootName *root_name_find(std::string_view spelling) {
    for (const RootName &root : ROOT_NAME_TABLE) {
        if (equal_ignoring_case(spelling, root.long_name) || equal_ignoring_case(spelling, root.short_name))
            return &root;
    }
    return nullptr;
}

// Compares handle values alone; the result points into the static table, so callers never free it.
const RootName *root_name_of(HKEY key) {
    for (const RootName &root : ROOT_NAME_TABLE) {
        if (root.key == key) return &root;
    }
    return nullptr;
}
