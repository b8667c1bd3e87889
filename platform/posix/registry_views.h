// The layered views of the registry layer (registry_views.cpp): what a handle shows of one place.
#ifndef HIVEHOUND_PLATFORM_POSIX_REGISTRY_VIEWS_H
#define HIVEHOUND_PLATFORM_POSIX_REGISTRY_VIEWS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/registry_state.h"

// The roots as Windows lays them out: HKEY_CLASSES_ROOT shows HKLM\SOFTWARE\Classes, with the user's
// Software\Classes merged over it, and HKEY_CURRENT_USER shows the chosen profile. Called again whenever
// the tree's keys at those places may have changed (the seam adds keys).
void build_root_views(RegistryState &registry);

// The tree key of a view that is one tree key alone, served as the tree serves it; null otherwise.
inline RegistryKey *tree_only(const KeyView &view) {
    return view.layers.size() == 1 && view.layers[0].tree ? view.layers[0].tree : nullptr;
}

// Follows a path of "\"-separated names below `key`; empty parts are skipped. Null when a part is missing.
RegistryKey *find_path(RegistryKey *key, const char *path);

// The layers of `subkey` (a path) below the view: the entry the walk enumerated last when it is that one,
// else a lookup. Empty when a part is missing.
std::vector<KeyLayer> open_layers(const RegistryState &registry, const KeyView &view, const char *subkey);

// The number of non-empty parts of a "\"-separated path.
size_t path_part_count(const char *path);

// Whether a write through this view can be stored: by the layer that writes go to first.
bool view_writable(const KeyView &view);
// The status a write through this view fails with (see RegistrySource::write_refusal).
LONG view_write_refusal(const KeyView &view);
// Has the sources that refused a write of value `name` through this view say why, where the status alone
// would not (RegistrySource::note_write_refusal): the hive, or the value's file and the key's.
void note_write_refusal(const KeyView &view, const std::string &name);
// False when a tree key of the view may not be opened at all.
bool view_openable(const KeyView &view);

// The last-write time of a place seen through `layers` (see the top of registry_views.cpp); 0 for none.
uint64_t layers_time(const std::vector<KeyLayer> &layers);

// Make the merged subkey and value lists of a view that is not one tree key alone, at their first use
// (the value list again after any change to a hive, see hive_generation).
void prepare_children(KeyView *view);
void prepare_values(KeyView *view);

// What RegQueryInfoKeyA reports of a key's lists, counted as RegEnumKeyExA and RegEnumValueA serve them.
struct KeyCounts {
    DWORD subkeys = 0, longest_subkey_name = 0;
    DWORD values = 0, longest_value_name = 0, longest_value_data = 0;
};
void count_subkeys(KeyView *view, bool with_names, KeyCounts *counts);
// The data's sizes are only looked at when `with_data` is set: a .reg file's data are decoded to learn it.
void count_values(KeyView *view, bool with_data, KeyCounts *counts);

// Stores a value in a tree key, through the source that holds it (or that holds the key's last section).
LONG set_tree_value(RegistryKey *key, const std::string &requested_name, DWORD type, std::string bytes);
// Stores a value through a view that holds a hive: into the first layer that holds the name, or, for a new
// name, into the first layer.
LONG set_view_value(RegistryState &registry, KeyView &view, const std::string &name, DWORD type,
                    const std::string &bytes);

#endif
