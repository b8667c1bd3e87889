// Notes on standard error before the walk (see source_notes.h). Standard output and the exit status are
// not touched: the walk that follows prints and fails as it would without them.
//
// Empty roots: a machine hive searched under the default root HKEY_CURRENT_USER gives "0 matches" and
// nothing else. When every root to be walked holds nothing (no subkey, no value) while another root holds
// something, the note names the roots that hold it and the switches that choose them. A root that another
// one named there holds (HKEY_CLASSES_ROOT within HKEY_LOCAL_MACHINE) is left out of the list. Only
// RegQueryInfoKeyA on the roots is asked, so this is the same on Windows, where it hardly ever applies.
//
// Unwritable files: each file that the registry layer knows a change cannot be written into
// (registry_unwritable_sources), with its reason; the changes meant for it fail at their write as before.
#include "cli/source_notes.h"

#include <cstdio>
#include <string>
#include <vector>

#include "format/root_names.h"
#include "platform/registry.h"

namespace {

struct RootSwitch {
    HKEY key;
    const char *switch_word;
    HKEY holder;  // the root that may hold this one (registry_root_holds), or null
};

const RootSwitch ROOT_SWITCHES[] = {
    {HKEY_LOCAL_MACHINE, "-lm", nullptr},
    {HKEY_USERS, "-u", nullptr},
    {HKEY_CLASSES_ROOT, "-cr", HKEY_LOCAL_MACHINE},
    {HKEY_CURRENT_USER, "-cu", HKEY_USERS},
};

struct RootContents {
    DWORD subkeys = 0;
    DWORD values = 0;
};

RootContents contents_of(HKEY root) {
    RootContents contents;
    if (RegQueryInfoKeyA(root, nullptr, nullptr, nullptr, &contents.subkeys, nullptr, nullptr, &contents.values,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return RootContents{};
    return contents;
}

bool holds_anything(const RootContents &contents) { return contents.subkeys != 0 || contents.values != 0; }

bool is_walked(HKEY key, const SearchRoot *roots, int count) {
    for (int index = 0; index < count; index++)
        if (roots[index].key == key) return true;
    return false;
}

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string> &items) {
    std::string text;
    for (size_t index = 0; index < items.size(); index++) {
        if (index > 0) text += index + 1 == items.size() ? " and " : ", ";
        text += items[index];
    }
    return text;
}

void note_empty_roots(const SearchRoot *roots, int count) {
    std::vector<std::string> empty;
    for (int index = 0; index < count; index++) {
        if (holds_anything(contents_of(roots[index].key))) return;
        empty.push_back(roots[index].root_name);
    }
    std::vector<const RootSwitch *> filled;
    bool all_have_keys = true;
    for (const RootSwitch &root : ROOT_SWITCHES) {
        if (is_walked(root.key, roots, count)) continue;
        const RootContents contents = contents_of(root.key);
        if (!holds_anything(contents)) continue;
        all_have_keys = all_have_keys && contents.subkeys != 0;
        filled.push_back(&root);
    }
    std::vector<std::string> named;
    for (const RootSwitch *root : filled) {
        const bool held_by_named = root->holder && registry_root_holds(root->holder, root->key) &&
                                   holds_anything(contents_of(root->holder)) &&
                                   !is_walked(root->holder, roots, count);
        if (held_by_named) continue;
        named.push_back(std::string(root_name_of(root->key)->long_name) + " (" + root->switch_word + ")");
    }
    if (empty.empty() || named.empty()) return;
    const bool one_empty = empty.size() == 1, one_named = named.size() == 1;
    fprintf(stderr, "hivehound: %s %s empty in the registry searched; %s %s %s\n", listed(empty).c_str(),
            one_empty ? "is" : "are", listed(named).c_str(), one_named ? "holds" : "hold",
            all_have_keys ? "keys" : "keys or values");
}

void note_unwritable_file(const char *file, const char *reason, void *) {
    fprintf(stderr, "hivehound: %s cannot be changed: %s\n", file, reason);
}

}  // namespace

void source_notes_before_walk(const SearchRoot *roots, int count, int whole_roots, int will_write) {
    if (will_write) registry_unwritable_sources(note_unwritable_file, nullptr);
    if (whole_roots) note_empty_roots(roots, count);
}
