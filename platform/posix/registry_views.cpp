// The layered views: what a handle shows of one place of the registry, how it is enumerated, counted and
// written.
//
// A handle holds a view of one place: the tree keys and hive nodes found there, in order of precedence
// (hives mounted at a key before the key itself; HKEY_CLASSES_ROOT's view is the user's Software\Classes and
// then HKLM\SOFTWARE\Classes; HKEY_CURRENT_USER's adds the chosen profile under HKEY_USERS). A view of one
// tree key alone is served exactly as the tree serves it (the Reg* calls take that path themselves). Any
// other view enumerates the union of its layers' subkeys (one entry per name without regard to case; with
// one hive layer alone, in the hive's own order) and of their values (the first layer holding a name wins),
// from lists made at its first enumeration and kept while the handle lives.
//
// Times: a view's last-write time is that of its first layer that has one (a hive node's, as its key cell
// stores it). Tree keys have none (a .reg file holds no times) and give 0.
//
// Writes go to the first layer that holds the value's name, or for a new name to the first layer; a tree
// key's value goes through the source that holds it (or that holds the key's last section), which accepts
// the change before memory changes.
#include "platform/posix/registry_views.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// The layers at tree key `key`: the hives mounted there, latest first, then the key itself.
void append_layers_at(const RegistryState &registry, RegistryKey *key, std::vector<KeyLayer> *layers) {
    const auto mounted = registry.mounted_at.find(key);
    if (mounted != registry.mounted_at.end()) {
        for (RegistrySource *source : mounted->second) layers->push_back(KeyLayer{nullptr, source, source->root()});
    }
    layers->push_back(KeyLayer{key, nullptr, 0});
}

// Hives mounted at a place come before what the other layers hold there (a hive's root is never the
// subkey of another hive's node, so a root layer is a mount).
void mounts_first(std::vector<KeyLayer> *layers) {
    std::stable_partition(layers->begin(), layers->end(),
                          [](const KeyLayer &layer) { return layer.source && layer.node == layer.source->root(); });
}

// The layers of the subkey `name` of a place with `layers`.
std::vector<KeyLayer> child_layers(const RegistryState &registry, const std::vector<KeyLayer> &layers,
                                   std::string_view name) {
    std::vector<KeyLayer> children;
    for (const KeyLayer &layer : layers) {
        if (layer.tree) {
            if (RegistryKey *child = key_find_child(layer.tree, name)) append_layers_at(registry, child, &children);
        } else if (const SourceNode child = layer.source->find_child(layer.node, std::string(name))) {
            children.push_back(KeyLayer{nullptr, layer.source, child});
        }
    }
    mounts_first(&children);
    return children;
}

// Follows a path of "\"-separated names; empty parts are skipped. Empty when a part is missing.
std::vector<KeyLayer> path_layers(const RegistryState &registry, std::vector<KeyLayer> layers, const char *path) {
    const char *at = path ? path : "";
    while (!layers.empty() && *at) {
        const char *end = strchr(at, '\\');
        const size_t length = end ? static_cast<size_t>(end - at) : strlen(at);
        if (length > 0) layers = child_layers(registry, layers, std::string_view(at, length));
        at += length;
        if (*at == '\\') ++at;
    }
    return layers;
}

}  // namespace

// The roots as Windows lays them out: HKEY_CLASSES_ROOT shows HKLM\SOFTWARE\Classes, with the user's
// Software\Classes merged over it, and HKEY_CURRENT_USER shows the chosen profile.
void build_root_views(RegistryState &registry) {
    for (int root = 0; root < ROOT_COUNT; ++root) {
        registry.roots[root].view = KeyView();
        registry.roots[root].may_write = true;
        append_layers_at(registry, registry.tree.roots[root], &registry.roots[root].view.layers);
    }
    if (!registry.current_user_sid.empty()) {
        std::vector<KeyLayer> &user = registry.roots[ROOT_CURRENT_USER].view.layers;
        const std::vector<KeyLayer> profile = path_layers(registry, registry.roots[ROOT_USERS].view.layers,
                                                          registry.current_user_sid.c_str());
        user.insert(user.begin(), profile.begin(), profile.end());
    }
    // A hive mounted at the classes root itself makes it a root of its own.
    if (registry.mounted_at.count(registry.tree.roots[ROOT_CLASSES_ROOT])) return;
    std::vector<KeyLayer> classes =
        path_layers(registry, registry.roots[ROOT_CURRENT_USER].view.layers, "Software\\Classes");
    const std::string machine_classes = std::string(CLASSES_PATH[0]) + "\\" + CLASSES_PATH[1];
    const std::vector<KeyLayer> machine =
        path_layers(registry, registry.roots[ROOT_LOCAL_MACHINE].view.layers, machine_classes.c_str());
    classes.insert(classes.end(), machine.begin(), machine.end());
    // While no classes key exists anywhere the tree's own classes root is served: empty.
    if (!classes.empty()) registry.roots[ROOT_CLASSES_ROOT].view.layers = classes;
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

namespace {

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


}  // namespace

// The layers of `name` below the view: the entry the walk enumerated last when it is that one (so that
// opening each subkey of a large hive key is not a search through all of them), else a lookup.
std::vector<KeyLayer> open_layers(const RegistryState &registry, const KeyView &view, const char *subkey) {
    const ListedChild &listed = listed_child();
    if (listed.view == &view && view.children_ready && listed.view_child < view.children.size() && subkey &&
        same_name(view.children[listed.view_child].name, subkey))
        return view.children[listed.view_child].layers;
    return path_layers(registry, view.layers, subkey);
}

size_t path_part_count(const char *path) {
    size_t parts = 0;
    for (const char *at = path ? path : ""; *at;) {
        const char *end = strchr(at, '\\');
        const size_t length = end ? static_cast<size_t>(end - at) : strlen(at);
        parts += length > 0;
        at += length;
        if (*at == '\\') ++at;
    }
    return parts;
}

// Whether a write through this view can be stored: by the layer that writes go to first.
bool view_writable(const KeyView &view) {
    const KeyLayer &first = view.layers.front();
    if (first.source) return first.source->writable();
    return first.tree->access == KEY_ACCESS_FULL;
}

// The status a write through this view fails with (see RegistrySource::write_refusal).
LONG view_write_refusal(const KeyView &view) {
    const KeyLayer &first = view.layers.front();
    if (first.source && first.source->write_refusal() != ERROR_SUCCESS) return first.source->write_refusal();
    return ERROR_ACCESS_DENIED;
}

// Has the sources that refused a write of value `name` through this view say why, where the status alone
// would not (RegistrySource::note_write_refusal): the hive, or the value's file and the key's.
void note_write_refusal(const KeyView &view, const std::string &name) {
    const KeyLayer &first = view.layers.front();
    if (first.source) {
        first.source->note_write_refusal();
        return;
    }
    if (const RegistryValue *value = key_find_value(first.tree, name))
        if (const RegistrySource *source = value_source(*value)) source->note_write_refusal();
    if (const RegistrySource *source = key_section_source(first.tree)) source->note_write_refusal();
}

bool view_openable(const KeyView &view) {
    for (const KeyLayer &layer : view.layers) {
        if (layer.tree && layer.tree->access == KEY_ACCESS_NONE) return false;
    }
    return true;
}

// The last-write time of a place seen through `layers`: that of the first layer that has one. Tree keys
// have none (a .reg file holds no times), so it is the first hive node's; 0 where there is none.
uint64_t layers_time(const std::vector<KeyLayer> &layers) {
    for (const KeyLayer &layer : layers) {
        if (!layer.source) continue;
        if (const uint64_t time = layer.source->node_time(layer.node)) return time;
    }
    return 0;
}

// Makes the merged subkey list of a view with more than one layer or with a hive.
void prepare_children(KeyView *view) {
    if (view->children_ready) return;
    view->children_ready = true;
    const RegistryState &registry = state();
    if (view->layers.size() == 1 && view->layers[0].source) {
        const KeyLayer &layer = view->layers[0];
        for (SourceChild &child : layer.source->children(layer.node))
            view->children.push_back(
                ViewChild{std::move(child.name), {KeyLayer{nullptr, layer.source, child.node}}, child.time});
        return;
    }
    struct Entry {
        std::string upper;
        ViewChild child;
    };
    std::vector<Entry> entries;
    for (const KeyLayer &layer : view->layers) {
        if (layer.tree) {
            key_prepare_enumeration(layer.tree);
            for (uint32_t i = 0; i < layer.tree->child_count; ++i) {
                RegistryKey *child = layer.tree->children[i];
                Entry entry{upper_ascii(key_name(child)), ViewChild{std::string(key_name(child)), {}, 0}};
                append_layers_at(registry, child, &entry.child.layers);
                entries.push_back(std::move(entry));
            }
        } else {
            for (SourceChild &child : layer.source->children(layer.node)) {
                std::string upper = upper_ascii(child.name);
                entries.push_back(Entry{std::move(upper),
                                        ViewChild{std::move(child.name), {KeyLayer{nullptr, layer.source, child.node}},
                                                  child.time}});
            }
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.upper < b.upper; });
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!view->children.empty() && entries[i].upper == entries[i - 1].upper) {
            ViewChild &merged = view->children.back();
            merged.layers.insert(merged.layers.end(), entries[i].child.layers.begin(), entries[i].child.layers.end());
        } else {
            view->children.push_back(std::move(entries[i].child));
        }
    }
    for (ViewChild &child : view->children) {
        mounts_first(&child.layers);
        child.time = layers_time(child.layers);
    }
}

// Makes the merged value list: each layer's values in stored order, a name only from the first layer with it.
void prepare_values(KeyView *view) {
    const RegistryState &registry = state();
    if (view->values_generation == registry.hive_generation) return;
    view->values_generation = registry.hive_generation;
    view->values.clear();
    const bool alone = view->layers.size() == 1;
    std::unordered_set<std::string> seen;
    for (const KeyLayer &layer : view->layers) {
        if (layer.tree) {
            key_prepare_enumeration(layer.tree);
            for (size_t i = 0; i < layer.tree->value_count; ++i) {
                if (!alone && !seen.insert(upper_ascii(value_name(layer.tree->values[i]))).second) continue;
                view->values.push_back(ViewValue{layer, i, SourceValueRef()});
            }
        } else {
            for (const SourceValueRef &ref : layer.source->values(layer.node)) {
                if (!alone) {
                    SourceValue value;
                    size_t size = 0;
                    if (!layer.source->read(ref, 0, &value, &size)) {
                        layer.source->report_unreadable_value(layer.node, ref);
                        continue;
                    }
                    if (!seen.insert(upper_ascii(value.name)).second) continue;
                }
                view->values.push_back(ViewValue{layer, 0, ref});
            }
        }
    }
}

namespace {

DWORD longer(DWORD longest, size_t length) { return std::max(longest, static_cast<DWORD>(length)); }

}  // namespace

void count_subkeys(KeyView *view, bool with_names, KeyCounts *counts) {
    if (RegistryKey *key = tree_only(*view)) {
        key_prepare_enumeration(key);
        counts->subkeys = key->child_count;
        for (uint32_t i = 0; with_names && i < key->child_count; ++i)
            counts->longest_subkey_name = longer(counts->longest_subkey_name, key->children[i]->name_length);
        return;
    }
    prepare_children(view);
    counts->subkeys = static_cast<DWORD>(view->children.size());
    for (const ViewChild &child : view->children)
        if (with_names) counts->longest_subkey_name = longer(counts->longest_subkey_name, child.name.size());
}

// The data's sizes are only looked at when `with_data` is set: a .reg file's data are decoded to learn it.
void count_values(KeyView *view, bool with_data, KeyCounts *counts) {
    std::string scratch;
    const auto count_tree_value = [&](const RegistryValue &value) {
        counts->longest_value_name = longer(counts->longest_value_name, value.name_length);
        if (with_data) counts->longest_value_data = longer(counts->longest_value_data, value_data(value, &scratch).size());
    };
    if (RegistryKey *key = tree_only(*view)) {
        key_prepare_enumeration(key);
        counts->values = key->value_count;
        for (uint32_t i = 0; i < key->value_count; ++i) count_tree_value(key->values[i]);
        return;
    }
    prepare_values(view);
    for (const ViewValue &entry : view->values) {
        if (entry.layer.tree) {
            count_tree_value(entry.layer.tree->values[entry.tree_index]);
        } else {
            SourceValue value;
            size_t size = 0;
            if (!entry.layer.source->read(entry.ref, 0, &value, &size)) break;  // where RegEnumValueA's list ends
            counts->longest_value_name = longer(counts->longest_value_name, value.name.size());
            counts->longest_value_data = longer(counts->longest_value_data, size);
        }
        ++counts->values;
    }
}

namespace {

// The source of the first key below `key` (depth first) that has a section: the file that names `key` as a
// parent, where a new value of `key` goes into a section of its own.
RegistrySource *section_source_below(const RegistryKey *key) {
    for (uint32_t i = 0; i < key->child_count; ++i) {
        const RegistryKey *child = key->children[i];
        if (RegistrySource *source = key_section_source(child)) return source;
        if (RegistrySource *source = section_source_below(child)) return source;
    }
    return nullptr;
}

}  // namespace

// Stores a value in a tree key, through the source that holds it (or that holds the key's last section, or
// one below it).
LONG set_tree_value(RegistryKey *key, const std::string &requested_name, DWORD type, std::string bytes) {
    RegistryValue *value = key_find_value(key, requested_name);
    if (value) {
        std::string scratch;
        keep_data_after_zero(value->type, value_data(*value, &scratch), type, &bytes);
    }
    RegistrySource *source = value ? value_source(*value) : key_section_source(key);
    if (!value && !source) source = section_source_below(key);
    if (source) {
        if (!source->writable()) {
            source->note_write_refusal();
            return ERROR_ACCESS_DENIED;
        }
        const LONG status =
            source->write_value(*key, value ? std::string(value_name(*value)) : requested_name, type, bytes, value);
        if (status != ERROR_SUCCESS) return status;
    } else if (!value && !key->memory_only) {
        return ERROR_ACCESS_DENIED;  // a key that only appears as a parent in the files: no file to hold the value
    }
    key_set_value(key, requested_name, type, bytes, source);
    return ERROR_SUCCESS;
}

// Stores a value through a view that holds a hive: into the first layer that holds the name, or, for a new
// name, into the first layer.
LONG set_view_value(RegistryState &registry, KeyView &view, const std::string &name, DWORD type,
                    const std::string &bytes) {
    // The value the walk enumerated last is the one it writes; its handle spares the store a search.
    const ViewValue *last = view.last_value < view.values.size() ? &view.values[view.last_value] : nullptr;
    const auto hint = [&](const KeyLayer &layer) -> SourceValueHandle {
        return last && last->layer.source == layer.source && last->layer.node == layer.node ? last->ref.handle : 0;
    };
    const KeyLayer *target = &view.layers.front();
    for (const KeyLayer &layer : view.layers) {
        const bool holds = layer.tree ? key_find_value(layer.tree, name) != nullptr
                                      : layer.source->holds_value(layer.node, name, hint(layer));
        if (holds) {
            target = &layer;
            break;
        }
    }
    // Only a new value changes what the views' lists hold: a changed one keeps its place in them, and its
    // store serves its new data through the entry it had (HiveStore::read), so that the lists of other
    // handles, which threads may be reading meanwhile, need not be made again.
    if (target->source) {
        std::string stored = bytes;
        SourceValue old;
        const bool existed = target->source->lookup(target->node, name, &old, hint(*target));
        if (existed) keep_data_after_zero(old.type, old.data, type, &stored);
        const LONG status = target->source->set_value(target->node, name, type, stored, hint(*target));
        if (status == ERROR_SUCCESS && !existed) ++registry.hive_generation;
        return status;
    }
    RegistryKey *key = target->tree;
    if (key->access != KEY_ACCESS_FULL) return ERROR_ACCESS_DENIED;
    const bool existed = key_find_value(key, name) != nullptr;
    const LONG status = set_tree_value(key, name, type, bytes);
    if (status == ERROR_SUCCESS && !existed) ++registry.hive_generation;  // the merged lists hold tree positions too
    return status;
}
