// The registry calls of platform/registry.h, served from the in-memory tree of registry_tree.h and from the
// hives mounted into it (hive/).
//
// The tree is built at the first registry call, from the sources that HIVEHOUND_REGISTRY names (one after
// the other, later sources winning), or by the test seam of registry_seam.h instead. Every call after that
// works on memory alone except RegSetValueExA, which hands the change to the value's source first and
// changes memory only once the source has accepted it. Sources keep accepted changes in memory and write
// them at the moments of commit/commit_policy.h: every call here holds a CommitPolicyCall for its duration
// (the policy's cheap check, and the registry lock once the commit thread runs), and RegFlushKey commits at
// once.
//
// Roots: HKEY_CLASSES_ROOT shows HKEY_LOCAL_MACHINE\SOFTWARE\Classes, as on Windows; the sources put the
// keys of [HKEY_CLASSES_ROOT\...] sections there, so both handles reach the same keys and a write through
// either goes to the source that holds the value. The current user's Software\Classes is merged over it,
// from .reg files and hives alike. HKEY_CURRENT_USER is a root of its own unless a Windows folder names
// the profile it shows: a .reg file does not say which profile under HKEY_USERS it belongs to.
//
// Hives are not copied into the tree. A mount point is a tree key with the hives mounted there; a handle
// holds a view of one place of the registry: the tree keys and hive nodes found there, in order of
// precedence (hives mounted at a key before the key itself; HKEY_CLASSES_ROOT's view is the user's
// Software\Classes and then HKLM\SOFTWARE\Classes; HKEY_CURRENT_USER's adds the chosen profile under
// HKEY_USERS). A view of one tree key alone is served exactly as before. Any other view enumerates the union
// of its layers' subkeys (one entry per name without regard to case; with one hive layer alone, in the
// hive's own order) and of their values (the first layer holding a name wins), from lists made at its first
// enumeration and kept while the handle lives.
//
// Times: a key's last-write time (RegQueryInfoKeyA, RegEnumKeyExA) is its hive node's, as libhivex reads it;
// a view's is that of its first layer that has one. Tree keys have none (a .reg file holds no times) and
// give 0.
//
// Handles: the four predefined roots are fixed numbers; every other handle is a small record of a pool,
// handed out by RegOpenKeyExA and given back by RegCloseKey; a handle is checked against the pool's chunks
// by its address, so that a stale or foreign handle is refused with ERROR_INVALID_HANDLE rather than
// followed. Keys are never removed once loading is over (only a seam reset
// removes them, and it closes every handle), so a handle's key pointer stays valid while the handle lives.
//
// Cost: opening a key is one hash lookup per path part; enumerating index n is a vector access once the key
// has been put in order (key_prepare_enumeration, once per key after a change), so a walk is linear in the
// size of the tree.

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/hive/hive_naming.h"
#include "platform/posix/hive/hive_store.h"
#include "platform/posix/registry_seam.h"
#include "platform/posix/tree/registry_source.h"
#include "platform/posix/tree/registry_tree.h"
#include "platform/registry.h"

namespace {

// One place of the registry as one source sees it: a tree key, or a node of a mounted hive.
struct KeyLayer {
    RegistryKey *tree = nullptr;
    HiveStore *hive = nullptr;
    hive_node_h node = 0;
};

struct ViewChild {
    std::string name;
    std::vector<KeyLayer> layers;  // the child's own layers, in precedence order
    uint64_t time = 0;
};

struct ViewValue {
    KeyLayer layer;
    size_t tree_index = 0;  // in the tree key's values
    HiveValueRef ref;       // in the hive
};

// The layers at one place, and the enumeration lists made from them on first use.
struct KeyView {
    std::vector<KeyLayer> layers;
    bool children_ready = false;
    std::vector<ViewChild> children;
    size_t values_generation = 0;  // hive_generation when `values` was made; 0: never
    std::vector<ViewValue> values;
    size_t last_child = SIZE_MAX;  // the child last enumerated: the walk opens it next
    size_t last_value = SIZE_MAX;  // the value last enumerated: the one a write through this view changes
    size_t depth = 0;              // levels below the root
};

}  // namespace

struct registry_handle {
    KeyView view;
    bool may_write = false;  // opened with KEY_SET_VALUE among its rights
    bool open = false;       // a pool record handed out by RegOpenKeyExA and not closed since
};

namespace {

// Handle records, in chunks kept until a seam reset, so that a handle is checked by its address alone: a
// record of some chunk that is open. Each chunk is twice the size of the one before, so there are few to
// look through however many handles are open; closed records are handed out again, last closed first (a
// walk reuses the same few, which stay in the cache, and allocates nothing).
struct HandlePool {
    std::vector<std::unique_ptr<registry_handle[]>> chunks;
    std::vector<size_t> chunk_sizes;
    std::vector<registry_handle *> closed;
};
constexpr size_t FIRST_HANDLE_CHUNK = 64;

}  // namespace

namespace {

const uintptr_t FIRST_ROOT_HANDLE = 0x80000000u;
// Where HKEY_CLASSES_ROOT lies below HKEY_LOCAL_MACHINE.
const char *const CLASSES_PATH[] = {"SOFTWARE", "Classes"};
const char REGISTRY_VARIABLE[] = "HIVEHOUND_REGISTRY";
// The registry nests keys at most 512 levels below a root. A damaged or crafted hive can make a key its own
// descendant; keys deeper than this are not opened, so that no walk through such a loop goes on for ever.
const size_t KEY_DEPTH_LIMIT = 512;

// Rights that ask to change the key, its values or its security: refused on a key that cannot be written.
const REGSAM KEY_SET_VALUE_RIGHT = 0x0002;
const REGSAM WRITE_RIGHTS = 0x0002 | 0x0004 | 0x0020 | 0x10000 | 0x40000 | 0x80000;

struct RegistryState {
    bool loaded = false;
    bool failed = false;  // see registry_failed()
    RegistryTree tree;
    std::vector<std::unique_ptr<RegistrySource>> sources;
    HandlePool handles;
    HiveNaming hives;
    std::unordered_map<const RegistryKey *, std::vector<HiveStore *>> mounted_at;  // latest mount first
    std::string current_user_sid;  // the profile under HKEY_USERS that HKEY_CURRENT_USER shows, if any
    bool use_logs = true;          // see registry_use_transaction_logs
    std::string timeless_source;   // the first .reg file named (its keys have no times), or empty
    registry_handle roots[ROOT_COUNT];
    size_t hive_generation = 1;  // counts changes to hives, so that a view's value list is made again
    // The subkey that RegEnumKeyExA gave last from a view of one tree key, and that key: the walk opens it
    // by name right after, and a look at it saves the lookup among its siblings.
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
    registry.handles = HandlePool();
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

// Creates the tree keys down to each mount point and records what is mounted there. Done once every source
// is loaded, so that no deletion line of a later file removes a mount point.
void place_mounts(RegistryState &registry) {
    for (const HiveMount &mount : registry.hives.mounts) {
        RegistryKey *key = registry.tree.roots[mount.root];
        for (const std::string &part : mount.key) key = key_add_child(key, part);
        std::vector<HiveStore *> &stores = registry.mounted_at[key];
        stores.insert(stores.begin(), mount.store);
    }
}

// For each location, the index of the last location that names the same regular file (the same device and
// inode, under whatever name), or its own index. Later sources win over earlier ones, so a .reg file named
// twice is loaded once, where it is named last: the tree is the one that loading it at each naming makes.
std::vector<size_t> last_naming_of_each(const std::vector<std::string> &locations) {
    std::vector<size_t> last(locations.size());
    std::map<std::pair<dev_t, ino_t>, size_t> last_of_file;
    for (size_t i = locations.size(); i-- > 0;) {
        last[i] = i;
        struct stat info;
        if (stat(locations[i].c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        last[i] = last_of_file.emplace(std::make_pair(info.st_dev, info.st_ino), i).first->second;
    }
    return last;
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
    registry.hives.use_logs = registry.use_logs;
    const std::vector<size_t> last_naming = last_naming_of_each(locations);
    std::vector<std::string> named_before(locations.size());  // by last naming: the earlier names, for its note
    for (size_t index = 0; index < locations.size(); ++index) {
        const std::string &location = locations[index];
        // Out of memory is that source's failure, not the run's end: the others are still loaded.
        try {
            const HiveLocationKind kind = hive_location_open(location, &registry.hives);
            if (kind == HIVE_LOCATION_FAILED) registry.failed = true;
            if (kind != HIVE_LOCATION_REG_FILE) continue;
            if (registry.timeless_source.empty()) registry.timeless_source = location;
            std::string &earlier = named_before[last_naming[index]];
            if (last_naming[index] != index) {
                earlier += (earlier.empty() ? "" : ", ") + location;
                continue;
            }
            if (!earlier.empty())
                fprintf(stderr, "hivehound: registry file %s is named more than once (also as %s); it is loaded once, "
                                "where it is named last\n", location.c_str(), earlier.c_str());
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
    hive_mounts_through_links(&registry.hives);
    place_mounts(registry);
    try {
        tree_prepare_all(registry.tree, 0);
    } catch (const std::bad_alloc &) {
        // Nothing lost: the walk puts each key in order as it reaches it.
    }
    if (!registry.hives.profiles.empty() || !registry.hives.current_user.empty())
        registry.current_user_sid = hive_current_user_sid(registry.hives);
}

// The layers at tree key `key`: the hives mounted there, latest first, then the key itself.
void append_layers_at(const RegistryState &registry, RegistryKey *key, std::vector<KeyLayer> *layers) {
    const auto mounted = registry.mounted_at.find(key);
    if (mounted != registry.mounted_at.end()) {
        for (HiveStore *store : mounted->second) layers->push_back(KeyLayer{nullptr, store, store->root()});
    }
    layers->push_back(KeyLayer{key, nullptr, 0});
}

// Hives mounted at a place come before what the other layers hold there (a hive's root is never the
// subkey of another hive's node, so a root layer is a mount).
void mounts_first(std::vector<KeyLayer> *layers) {
    std::stable_partition(layers->begin(), layers->end(),
                          [](const KeyLayer &layer) { return layer.hive && layer.node == layer.hive->root(); });
}

// The layers of the subkey `name` of a place with `layers`.
std::vector<KeyLayer> child_layers(const RegistryState &registry, const std::vector<KeyLayer> &layers,
                                   std::string_view name) {
    std::vector<KeyLayer> children;
    for (const KeyLayer &layer : layers) {
        if (layer.tree) {
            if (RegistryKey *child = key_find_child(layer.tree, name)) append_layers_at(registry, child, &children);
        } else if (const hive_node_h child = layer.hive->find_child(layer.node, std::string(name))) {
            children.push_back(KeyLayer{nullptr, layer.hive, child});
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

RegistryState &loaded_state() {
    RegistryState &registry = state();
    if (!registry.loaded) {
        registry.loaded = true;
        tree_reset(registry.tree);
        load_from_environment(registry);
        build_root_views(registry);
    }
    return registry;
}

// A closed record with an empty view (its layer list keeps its room), from a new chunk when none is left.
registry_handle *take_handle(HandlePool &pool) {
    if (pool.closed.empty()) {
        const size_t size = pool.chunk_sizes.empty() ? FIRST_HANDLE_CHUNK : pool.chunk_sizes.back() * 2;
        pool.closed.reserve(pool.closed.size() + size);
        pool.chunks.emplace_back(new registry_handle[size]);
        pool.chunk_sizes.push_back(size);
        for (size_t i = size; i-- > 0;) pool.closed.push_back(&pool.chunks.back()[i]);
    }
    registry_handle *handle = pool.closed.back();
    pool.closed.pop_back();
    return handle;
}

// Closes the record; its view's lists go, but for the room of its layer list.
void give_back_handle(HandlePool &pool, registry_handle *handle) {
    std::vector<KeyLayer> layers = std::move(handle->view.layers);
    layers.clear();
    handle->view = KeyView();
    handle->view.layers = std::move(layers);
    handle->may_write = false;
    handle->open = false;
    pool.closed.push_back(handle);
}

bool is_root_handle(HKEY handle) {
    const uintptr_t number = reinterpret_cast<uintptr_t>(handle);
    return number >= FIRST_ROOT_HANDLE && number < FIRST_ROOT_HANDLE + ROOT_COUNT;
}

// The open pool record at `handle`'s address, or null.
registry_handle *find_open_handle(const HandlePool &pool, HKEY handle) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(handle);
    for (size_t i = pool.chunks.size(); i-- > 0;) {
        const uintptr_t first = reinterpret_cast<uintptr_t>(pool.chunks[i].get());
        if (address < first || address - first >= pool.chunk_sizes[i] * sizeof(registry_handle)) continue;
        if ((address - first) % sizeof(registry_handle) != 0) return nullptr;
        registry_handle *record = &pool.chunks[i][(address - first) / sizeof(registry_handle)];
        return record->open ? record : nullptr;
    }
    return nullptr;
}

// The handle record behind `handle` (a root's own for a predefined root), or null for one that is neither
// a root nor open.
registry_handle *resolve(HKEY handle) {
    RegistryState &registry = loaded_state();
    if (is_root_handle(handle)) return &registry.roots[reinterpret_cast<uintptr_t>(handle) - FIRST_ROOT_HANDLE];
    return find_open_handle(registry.handles, handle);
}

// The tree key of a view that is one tree key alone, served as the tree serves it; null otherwise.
RegistryKey *tree_only(const KeyView &view) {
    return view.layers.size() == 1 && view.layers[0].tree ? view.layers[0].tree : nullptr;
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

void fill_time(uint64_t time_stamp, FILETIME *time) {
    if (!time) return;
    time->dwLowDateTime = static_cast<DWORD>(time_stamp);
    time->dwHighDateTime = static_cast<DWORD>(time_stamp >> 32);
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

// The layers of `name` below the view: the entry the walk enumerated last when it is that one (so that
// opening each subkey of a large hive key is not a search through all of them), else a lookup.
std::vector<KeyLayer> open_layers(const RegistryState &registry, const KeyView &view, const char *subkey) {
    if (view.children_ready && view.last_child < view.children.size() && subkey &&
        same_name(view.children[view.last_child].name, subkey))
        return view.children[view.last_child].layers;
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
    if (first.hive) return first.hive->write_block() == HIVE_WRITABLE;
    return first.tree->access == KEY_ACCESS_FULL;
}

// The status a write through this view fails with (see HiveStore::write_refusal).
LONG view_write_refusal(const KeyView &view) {
    const KeyLayer &first = view.layers.front();
    if (first.hive && first.hive->write_refusal() != ERROR_SUCCESS) return first.hive->write_refusal();
    return ERROR_ACCESS_DENIED;
}

// Has the sources that refused a write of value `name` through this view say why, where the status alone
// would not (RegistrySource::note_write_refusal): the hive, or the value's file and the key's.
void note_write_refusal(const KeyView &view, const std::string &name) {
    const KeyLayer &first = view.layers.front();
    if (first.hive) {
        first.hive->note_write_refusal();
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
        if (!layer.hive) continue;
        if (const uint64_t time = layer.hive->node_time(layer.node)) return time;
    }
    return 0;
}

// Makes the merged subkey list of a view with more than one layer or with a hive.
void prepare_children(KeyView *view) {
    if (view->children_ready) return;
    view->children_ready = true;
    const RegistryState &registry = state();
    if (view->layers.size() == 1 && view->layers[0].hive) {
        const KeyLayer &layer = view->layers[0];
        for (HiveChild &child : layer.hive->children(layer.node))
            view->children.push_back(
                ViewChild{std::move(child.name), {KeyLayer{nullptr, layer.hive, child.node}}, child.time});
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
            for (HiveChild &child : layer.hive->children(layer.node)) {
                std::string upper = upper_ascii(child.name);
                entries.push_back(Entry{std::move(upper), ViewChild{std::move(child.name),
                                                                    {KeyLayer{nullptr, layer.hive, child.node}}, child.time}});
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
                view->values.push_back(ViewValue{layer, i, HiveValueRef()});
            }
        } else {
            for (const HiveValueRef &ref : layer.hive->values(layer.node)) {
                if (!alone) {
                    HiveValue value;
                    size_t size = 0;
                    if (!layer.hive->read(ref, 0, &value, &size)) {
                        layer.hive->report_unreadable_value(layer.node, ref);
                        continue;
                    }
                    if (!seen.insert(upper_ascii(value.name)).second) continue;
                }
                view->values.push_back(ViewValue{layer, 0, ref});
            }
        }
    }
}

// What RegQueryInfoKeyA reports of a key's lists, counted as RegEnumKeyExA and RegEnumValueA serve them.
struct KeyCounts {
    DWORD subkeys = 0, longest_subkey_name = 0;
    DWORD values = 0, longest_value_name = 0, longest_value_data = 0;
};

DWORD longer(DWORD longest, size_t length) { return std::max(longest, static_cast<DWORD>(length)); }

void count_subkeys(KeyView *view, KeyCounts *counts) {
    if (RegistryKey *key = tree_only(*view)) {
        key_prepare_enumeration(key);
        counts->subkeys = key->child_count;
        for (uint32_t i = 0; i < key->child_count; ++i)
            counts->longest_subkey_name = longer(counts->longest_subkey_name, key->children[i]->name_length);
        return;
    }
    prepare_children(view);
    counts->subkeys = static_cast<DWORD>(view->children.size());
    for (const ViewChild &child : view->children)
        counts->longest_subkey_name = longer(counts->longest_subkey_name, child.name.size());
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
            HiveValue value;
            size_t size = 0;
            if (!entry.layer.hive->read(entry.ref, 0, &value, &size)) break;  // where RegEnumValueA's list ends
            counts->longest_value_name = longer(counts->longest_value_name, value.name.size());
            counts->longest_value_data = longer(counts->longest_value_data, size);
        }
        ++counts->values;
    }
}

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
    const auto hint = [&](const KeyLayer &layer) -> hive_value_h {
        return last && last->layer.hive == layer.hive && last->layer.node == layer.node ? last->ref.handle : 0;
    };
    const KeyLayer *target = &view.layers.front();
    for (const KeyLayer &layer : view.layers) {
        const bool holds =
            layer.tree ? key_find_value(layer.tree, name) != nullptr : layer.hive->holds_value(layer.node, name, hint(layer));
        if (holds) {
            target = &layer;
            break;
        }
    }
    if (target->hive) {
        std::string stored = bytes;
        HiveValue old;
        if (target->hive->lookup(target->node, name, &old, hint(*target)))
            keep_data_after_zero(old.type, old.data, type, &stored);
        const LONG status = target->hive->set_value(target->node, name, type, stored, hint(*target));
        if (status == ERROR_SUCCESS) ++registry.hive_generation;
        return status;
    }
    RegistryKey *key = target->tree;
    if (key->access != KEY_ACCESS_FULL) return ERROR_ACCESS_DENIED;
    const LONG status = set_tree_value(key, name, type, bytes);
    if (status == ERROR_SUCCESS) ++registry.hive_generation;  // the merged lists hold tree positions too
    return status;
}

}  // namespace

LONG RegOpenKeyExA(HKEY parent, const char *subkey, DWORD, REGSAM access, HKEY *result) {
    const CommitPolicyCall call;
    if (!result) return ERROR_INVALID_PARAMETER;
    registry_handle *from = resolve(parent);
    if (!from) return ERROR_INVALID_HANDLE;
    RegistryState &registry = state();
    registry_handle *handle = take_handle(registry.handles);
    KeyView &view = handle->view;
    const auto refuse = [&](LONG status) {
        give_back_handle(registry.handles, handle);
        return status;
    };
    if (RegistryKey *key = tree_only(from->view); key && registry.mounted_at.empty()) {
        if (key == registry.listed_parent && subkey && same_name(key_name(registry.listed_child), subkey))
            key = registry.listed_child;
        else
            key = find_path(key, subkey);
        if (!key) return refuse(ERROR_FILE_NOT_FOUND);
        view.layers.push_back(KeyLayer{key, nullptr, 0});
        // A key without subkeys, as most are, has its values read next.
        if (key->child_count == 0 && key->value_count > 0) value_prefetch(key->values[0]);
    } else {
        view.layers = open_layers(registry, from->view, subkey);
        if (view.layers.empty()) return refuse(ERROR_FILE_NOT_FOUND);
        view.depth = from->view.depth + path_part_count(subkey);
        if (view.depth > KEY_DEPTH_LIMIT) return refuse(ERROR_FILE_NOT_FOUND);
    }
    if (!view_openable(view)) return refuse(ERROR_ACCESS_DENIED);
    if ((access & WRITE_RIGHTS) != 0 && !view_writable(view)) return refuse(view_write_refusal(view));
    handle->may_write = (access & KEY_SET_VALUE_RIGHT) != 0;
    handle->open = true;
    *result = handle;
    return ERROR_SUCCESS;
}

LONG RegEnumKeyExA(HKEY handle, DWORD index, char *name, DWORD *name_size, DWORD *, char *class_name,
                   DWORD *class_size, FILETIME *last_write_time) {
    const CommitPolicyCall call;
    registry_handle *record = resolve(handle);
    if (!record) return ERROR_INVALID_HANDLE;
    if (!name || !name_size || (class_name && !class_size)) return ERROR_INVALID_PARAMETER;
    std::string_view child_name;
    uint64_t time_stamp;
    if (RegistryKey *key = tree_only(record->view)) {
        key_prepare_enumeration(key);
        if (index >= key->child_count) return ERROR_NO_MORE_ITEMS;
        child_name = key_name(key->children[index]);
        time_stamp = 0;  // a tree key has no time
        RegistryState &registry = state();
        registry.listed_parent = key;
        registry.listed_child = key->children[index];
        // The walk's next steps: this subkey's own lists, which it reads once opened (its record is at hand
        // now), and the next subkey's record. Keys lie in file order, not in the walk's, so each is a miss.
        __builtin_prefetch(registry.listed_child->children);
        __builtin_prefetch(registry.listed_child->values);
        if (index + 1 < key->child_count) __builtin_prefetch(key->children[index + 1]);
    } else {
        prepare_children(&record->view);
        if (index >= record->view.children.size()) return ERROR_NO_MORE_ITEMS;
        child_name = record->view.children[index].name;
        time_stamp = record->view.children[index].time;
        record->view.last_child = index;
    }
    // As on Windows: when the name or the (always empty) class does not fit, nothing is copied and the
    // sizes are left as they were.
    if (child_name.size() >= *name_size) return ERROR_MORE_DATA;
    if (class_name && *class_size == 0) return ERROR_MORE_DATA;
    memcpy(name, child_name.data(), child_name.size());
    name[child_name.size()] = '\0';
    *name_size = static_cast<DWORD>(child_name.size());
    if (class_name) class_name[0] = '\0';
    if (class_size) *class_size = 0;
    fill_time(time_stamp, last_write_time);
    return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY handle, DWORD index, char *name, DWORD *name_size, DWORD *, DWORD *type, BYTE *data,
                   DWORD *data_size) {
    const CommitPolicyCall call;
    registry_handle *record = resolve(handle);
    if (!record) return ERROR_INVALID_HANDLE;
    if (!name || !name_size || (data && !data_size)) return ERROR_INVALID_PARAMETER;
    const RegistryValue *tree_value = nullptr;
    HiveValue hive_value;
    size_t served_size = 0;
    if (RegistryKey *key = tree_only(record->view)) {
        key_prepare_enumeration(key);
        if (index >= key->value_count) return ERROR_NO_MORE_ITEMS;
        tree_value = &key->values[index];
        if (index + 1 < key->value_count) value_prefetch(key->values[index + 1]);  // the walk's next step
    } else {
        prepare_values(&record->view);
        // A value that cannot be read is reported and passed over: the next one takes its index, so the
        // enumeration goes on as if the list had never held it.
        for (;;) {
            if (index >= record->view.values.size()) return ERROR_NO_MORE_ITEMS;
            const ViewValue &entry = record->view.values[index];
            record->view.last_value = index;
            if (entry.layer.tree) {
                tree_value = &entry.layer.tree->values[entry.tree_index];
                break;
            }
            if (entry.layer.hive->read(entry.ref, data ? *data_size : 0, &hive_value, &served_size)) break;
            entry.layer.hive->report_unreadable_value(entry.layer.node, entry.ref);
            record->view.values.erase(record->view.values.begin() + index);
        }
    }
    static std::string scratch;  // data that their source decodes on demand
    const std::string_view stored_name = tree_value ? value_name(*tree_value) : std::string_view(hive_value.name);
    // A caller that asks for neither the data nor their size (a walk that looks at the type first) spares
    // the source the decoding of data held in its own form.
    const bool data_asked = data || data_size;
    const std::string_view bytes = !tree_value ? std::string_view(hive_value.data)
                                   : data_asked ? value_data(*tree_value, &scratch)
                                                : std::string_view();
    const DWORD size = static_cast<DWORD>(tree_value ? bytes.size() : served_size);
    if (type) *type = tree_value ? tree_value->type : hive_value.type;
    // As Windows does: when the name or the data do not fit, neither is copied, the name size stays as it
    // was (the caller cannot learn the name's length here), and the data size says how many bytes the data
    // need.
    if (stored_name.size() >= *name_size || (data && size > *data_size)) {
        if (data_size) *data_size = size;
        return ERROR_MORE_DATA;
    }
    memcpy(name, stored_name.data(), stored_name.size());
    name[stored_name.size()] = '\0';
    *name_size = static_cast<DWORD>(stored_name.size());
    if (data && size > 0) memcpy(data, bytes.data(), size);
    if (data_size) *data_size = size;
    return ERROR_SUCCESS;
}

LONG RegQueryInfoKeyA(HKEY handle, char *class_name, DWORD *class_size, DWORD *, DWORD *subkey_count,
                      DWORD *longest_subkey_name, DWORD *longest_class, DWORD *value_count,
                      DWORD *longest_value_name, DWORD *longest_value_data, DWORD *security_descriptor_size,
                      FILETIME *last_write_time) {
    const CommitPolicyCall call;
    registry_handle *record = resolve(handle);
    if (!record) return ERROR_INVALID_HANDLE;
    if (class_name && !class_size) return ERROR_INVALID_PARAMETER;
    // As RegEnumKeyExA: the (always empty) class needs room for its terminator.
    if (class_name && *class_size == 0) return ERROR_MORE_DATA;
    KeyCounts counts;
    if (subkey_count || longest_subkey_name) count_subkeys(&record->view, &counts);
    if (value_count || longest_value_name || longest_value_data)
        count_values(&record->view, longest_value_data != nullptr, &counts);
    if (class_name) class_name[0] = '\0';
    if (class_size) *class_size = 0;
    if (subkey_count) *subkey_count = counts.subkeys;
    if (longest_subkey_name) *longest_subkey_name = counts.longest_subkey_name;
    if (longest_class) *longest_class = 0;
    if (value_count) *value_count = counts.values;
    if (longest_value_name) *longest_value_name = counts.longest_value_name;
    if (longest_value_data) *longest_value_data = counts.longest_value_data;
    if (security_descriptor_size) *security_descriptor_size = 0;
    fill_time(tree_only(record->view) ? 0 : layers_time(record->view.layers), last_write_time);
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY handle, const char *name, DWORD, DWORD type, const BYTE *data, DWORD size) {
    const CommitPolicyCall call;
    commit_policy_forget_last_ticket();
    registry_handle *record = resolve(handle);
    if (!record) return ERROR_INVALID_HANDLE;
    if (!data && size > 0) return ERROR_INVALID_PARAMETER;
    // A hive that cannot be written for what it holds says so, whatever the handle's rights: the walk opens
    // such keys for reading only, since a full-access open was refused.
    const std::string requested_name = name ? name : "";
    if (!view_writable(record->view)) {
        note_write_refusal(record->view, requested_name);
        return view_write_refusal(record->view);
    }
    if (!record->may_write) return ERROR_ACCESS_DENIED;
    const std::string bytes(reinterpret_cast<const char *>(data), data ? size : 0);
    if (RegistryKey *key = tree_only(record->view)) return set_tree_value(key, requested_name, type, bytes);
    return set_view_value(state(), record->view, requested_name, type, bytes);
}

LONG RegFlushKey(HKEY handle) {
    const CommitPolicyCall call;
    if (!resolve(handle)) return ERROR_INVALID_HANDLE;
    // Every source's changes, not only this key's: the caller is about to wait, and nothing accepted may
    // be only in memory meanwhile.
    return commit_policy_commit_all() ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

// The first layer that holds the name, as the value's read and write do.
const char *registry_value_origin(HKEY handle, const char *name) {
    const CommitPolicyCall call;
    registry_handle *record = resolve(handle);
    if (!record) return nullptr;
    const std::string wanted = name ? name : "";
    for (const KeyLayer &layer : record->view.layers) {
        if (layer.hive) {
            if (layer.hive->holds_value(layer.node, wanted)) return layer.hive->name().c_str();
            continue;
        }
        if (!layer.tree) continue;
        const RegistryValue *value = key_find_value(layer.tree, wanted);
        if (!value) continue;
        const RegistrySource *source = value_source(*value);
        return source ? source->name().c_str() : nullptr;
    }
    return nullptr;
}

void registry_note_failure() { state().failed = true; }

// HKEY_LOCAL_MACHINE holds the classes unless a hive is mounted at the classes root itself; HKEY_USERS holds
// HKEY_CURRENT_USER where a Windows folder named the profile that HKEY_CURRENT_USER shows.
int registry_root_holds(HKEY outer, HKEY inner) {
    const CommitPolicyCall call;
    RegistryState &registry = loaded_state();
    if (outer == HKEY_LOCAL_MACHINE && inner == HKEY_CLASSES_ROOT)
        return registry.mounted_at.count(registry.tree.roots[ROOT_CLASSES_ROOT]) == 0;
    return outer == HKEY_USERS && inner == HKEY_CURRENT_USER && !registry.current_user_sid.empty();
}

// The run asks at its end: a hive file changed since it was read is said here, if no commit has said it.
int registry_failed() {
    const CommitPolicyCall call;  // a commit on the commit thread may note a failure
    RegistryState &registry = state();
    for (const std::unique_ptr<HiveStore> &store : registry.hives.stores) store->note_if_changed_underneath();
    return registry.failed ? 1 : 0;
}

uint64_t registry_change_ticket() {
    const CommitPolicyCall call;
    return commit_policy_last_ticket();
}

uint64_t registry_settled_ticket() { return commit_policy_settled_ticket(); }

LONG registry_change_status(uint64_t ticket) { return commit_policy_change_status(ticket); }

int registry_files_access(RegistryFilesAccess *access) {
    const CommitPolicyCall call;
    const RegistryState &registry = loaded_state();
    std::vector<std::string> paths;
    for (const auto &source : registry.sources) paths.push_back(source->name());
    for (const auto &store : registry.hives.stores) paths.push_back(store->path());
    bool known = false;
    for (const std::string &path : paths) {
        struct stat info;
        if (stat(path.c_str(), &info) != 0) continue;
        if (!known) {
            *access = RegistryFilesAccess{0777, 1, 1, static_cast<unsigned>(info.st_uid),
                                          static_cast<unsigned>(info.st_gid)};
            known = true;
        }
        access->mode &= static_cast<unsigned>(info.st_mode) & 0777;
        if (access->owner != info.st_uid) access->common_owner = 0;
        if (access->group != info.st_gid) access->common_group = 0;
    }
    return known ? 1 : 0;
}

void registry_use_transaction_logs(int use) { state().use_logs = use != 0; }
int registry_holds_times(const char **timeless_source) {
    const CommitPolicyCall call;
    const RegistryState &registry = loaded_state();
    if (timeless_source) *timeless_source = registry.timeless_source.empty() ? nullptr : registry.timeless_source.c_str();
    return registry.timeless_source.empty() ? 1 : 0;
}

LONG RegCloseKey(HKEY handle) {
    const CommitPolicyCall call;
    if (is_root_handle(handle)) return ERROR_SUCCESS;
    RegistryState &registry = state();
    registry_handle *record = find_open_handle(registry.handles, handle);
    if (!record) return ERROR_INVALID_HANDLE;
    give_back_handle(registry.handles, record);
    return ERROR_SUCCESS;
}

namespace {

// The sources go, so their pending changes go to their files first.
void drop_everything(RegistryState &registry) {
    commit_policy_commit_all();
    close_all_handles(registry);
    registry.sources.clear();
    registry.mounted_at.clear();
    registry.hives = HiveNaming();
    registry.current_user_sid.clear();
    registry.timeless_source.clear();
    registry.failed = false;  // a new registry, as a new run would load it
}

}  // namespace

void registry_seam_reset() {
    const CommitPolicyCall call;
    RegistryState &registry = state();
    drop_everything(registry);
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
