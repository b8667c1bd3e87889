// The registry layer's state on POSIX systems, shared by its parts: the tree, the sources and the hives
// mounted into it, the handle pool and the predefined roots' views. Internal to platform/posix/.
//
// The parts, one file each:
//   registry_api.cpp:         the Reg* calls of platform/registry.h and the other registry_* calls;
//   registry_handles.cpp:     the handle pool, and how a handle is checked and resolved to its record;
//   registry_views.cpp:       the layered views: what a handle shows of one place, enumerated and written;
//   registry_environment.cpp: the state itself, loaded from the sources that HIVEHOUND_REGISTRY names;
//   registry_machines.cpp:    the named sources sorted into machines, loaded one after the other;
//   registry_seam.cpp:        the test seam of registry_seam.h, which builds the registry in memory instead.
//
// Every function here and in the parts' headers is called with a CommitPolicyCall held (commit_policy.h).
#ifndef HIVEHOUND_PLATFORM_POSIX_REGISTRY_STATE_H
#define HIVEHOUND_PLATFORM_POSIX_REGISTRY_STATE_H

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/posix/hive/hive_naming.h"
#include "platform/posix/tree/registry_source.h"
#include "platform/posix/tree/registry_tree.h"
#include "platform/registry.h"

// One place of the registry as one source sees it: a tree key, or a node of a source mounted there (a hive).
struct KeyLayer {
    RegistryKey *tree = nullptr;
    RegistrySource *source = nullptr;  // with `node`, when `tree` is null
    SourceNode node = 0;
};

// A subkey of a view, as its enumeration lists it.
struct ViewChild {
    std::string name;
    std::vector<KeyLayer> layers;  // the child's own layers, in precedence order
    uint64_t time = 0;
};

// A value of a view, as its enumeration lists it: where it is held.
struct ViewValue {
    KeyLayer layer;
    size_t tree_index = 0;  // in the tree key's values
    SourceValueRef ref;     // in the mounted source
};

// The layers at one place, and the enumeration lists made from them on first use.
struct KeyView {
    std::vector<KeyLayer> layers;
    bool children_ready = false;
    std::vector<ViewChild> children;
    size_t values_generation = 0;  // hive_generation when `values` was made; 0: never
    std::vector<ViewValue> values;
    size_t last_value = SIZE_MAX;  // the value last enumerated: the one a write through this view changes
    size_t depth = 0;              // levels below the root
};

// What an HKEY points to: a view of one place, and what the open allowed.
struct registry_handle {
    KeyView view;
    bool may_write = false;  // opened with KEY_SET_VALUE among its rights
    bool open = false;       // a pool record handed out by RegOpenKeyExA and not closed since
};

// Handle records, in chunks kept until a seam reset, so that a handle is checked by its address alone: a
// record of some chunk that is open. Chunk i holds HANDLE_FIRST_CHUNK << i records, so there are few to
// look through however many handles are open. Several threads may open, use and close handles at once (a
// walk in threads): the chunks are published through atomic pointers, so checking a handle takes no lock;
// closed records wait in a shared list under `lock`, and each thread keeps a few of its own
// (registry_handles.cpp), handed out again last closed first (a walk reuses the same few, which stay in the
// cache, and allocates nothing).
constexpr size_t HANDLE_FIRST_CHUNK = 64;
constexpr size_t HANDLE_CHUNK_LIMIT = 40;
struct HandlePool {
    std::atomic<registry_handle *> chunks[HANDLE_CHUNK_LIMIT] = {};
    std::atomic<size_t> chunk_count{0};
    std::mutex lock;  // over `closed`, the making of chunks and `generation`
    std::vector<registry_handle *> closed;
    // Counts the resets of the pool (close_all_handles), so that a thread's own records from before one
    // are dropped, not handed out.
    std::atomic<uint64_t> generation{1};
};

// The four predefined roots are these numbers on, in ROOT_* order (tree/registry_tree.h).
const uintptr_t FIRST_ROOT_HANDLE = 0x80000000u;

// Everything the registry layer holds between calls.
struct RegistryState {
    bool loaded = false;
    bool failed = false;  // see registry_failed()
    RegistryTree tree;
    std::vector<std::unique_ptr<RegistrySource>> sources;
    HandlePool handles;
    HiveNaming hives;
    std::unordered_map<const RegistryKey *, std::vector<RegistrySource *>> mounted_at;  // latest mount first
    std::string current_user_sid;  // the profile under HKEY_USERS that HKEY_CURRENT_USER shows, if any
    bool use_logs = true;          // see registry_use_transaction_logs
    bool sources_named = false;    // registry_name_sources was called: `named_sources` replace the variable
    std::vector<std::string> named_sources;
    std::string timeless_source;   // the first .reg file named (its keys have no times), or empty
    // Machines searched apart (registry_plan_machines): each one's folder, which names it; empty for one
    // registry of every source. `source_name` is what registry_source_name gives.
    std::vector<std::string> machines;
    bool source_name_known = false;
    std::string source_name;
    registry_handle roots[ROOT_COUNT];
    // Every key was put in enumeration order at load (tree_prepare_all), before any change could come.
    bool tree_prepared = false;
    size_t hive_generation = 1;  // counts values added through views, so that a view's value list is made again
};

// The subkey that RegEnumKeyExA gave last on this thread, from a view of one tree key (that key and the
// subkey) or from a layered view (the view and the subkey's index in its list): the walk opens it by name
// right after, and a look at it saves the lookup among its siblings. One per thread, kept out of the views,
// so that threads that walk below one handle at once neither write it nor spoil each other's.
struct ListedChild {
    const RegistryKey *parent = nullptr;
    RegistryKey *child = nullptr;
    const KeyView *view = nullptr;
    size_t view_child = SIZE_MAX;
};
ListedChild &listed_child();

// The one registry of the process, loaded or not. Never destroyed: the process ends with the registry still
// in use, and freeing a tree of a million values one by one at exit would only cost time. Inline, as are the
// two calls below, since every registry call goes through them.
inline RegistryState &state() {
    static RegistryState *registry = new RegistryState;
    return *registry;
}

// Loads the registry from the sources named by registry_name_sources, or else by HIVEHOUND_REGISTRY
// (registry_environment.cpp), and builds
// the roots' views.
void registry_load(RegistryState &registry);

// Drops the registry that is loaded, after committing its accepted changes and noting any hive that another
// program changed meanwhile: sources, mounts, handles and the tree's keys. The failure mark and the named
// sources stay; the next call that needs the registry loads it again.
void registry_unload(RegistryState &registry);

// The registry, loaded at the first call that needs it.
inline RegistryState &loaded_state() {
    RegistryState &registry = state();
    if (!registry.loaded) registry_load(registry);
    return registry;
}

#endif
