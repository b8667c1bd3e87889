// The in-memory registry that every source loads into and that the Reg* functions serve.
//
// Memory: keys, names, value records and value data live in the tree's arena (blocks of 1 MiB or less, bump
// allocated, freed all at once by tree_reset), so a key costs one 64-byte record plus its name, and a value
// one 32-byte record plus its name and data: no per-value std::string and no upper-cased copy of any name.
// A value's data are either bytes in the arena or, for data that no search reads, their text in the source's
// file (a hex list in a mapped .reg file, say), decoded by the source when asked for (value_data).
//
// A key keeps its subkeys in an array, in enumeration order once `key_prepare_enumeration` has run, so
// RegEnumKeyExA reaches index n in O(1). Values sit in an array in stored order. Lookups by name compare
// without regard to case: a linear scan while a key has at most 8 subkeys (or values), which most keys
// have, and an open-addressing hash index of positions beyond that. Loading appends and marks the key
// unsorted; the sort (and the removal of deleted values) happens once, at the first enumeration, so loading a
// key with n entries costs O(n log n) in all, not O(n^2).
//
// Names compare as Windows compares them: both upper-cased (ASCII letters only; UTF-8 bytes compare as
// unsigned), so "_" sorts after the letters. The stored case is kept for display.
//
// One tree at a time: keys and values are made in the arena of the tree that tree_reset was last called
// for (the registry has one tree per process; a reset drops every key of the tree before).
#ifndef HIVEHOUND_PLATFORM_POSIX_REGISTRY_TREE_H
#define HIVEHOUND_PLATFORM_POSIX_REGISTRY_TREE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format/root_names.h"
#include "platform/registry.h"

class RegistrySource;

enum KeyAccess : uint8_t { KEY_ACCESS_FULL, KEY_ACCESS_READ_ONLY, KEY_ACCESS_NONE };

enum { ROOT_CLASSES_ROOT, ROOT_CURRENT_USER, ROOT_LOCAL_MACHINE, ROOT_USERS, ROOT_COUNT };
// Where the keys of HKEY_CLASSES_ROOT lie below HKEY_LOCAL_MACHINE, as on Windows.
inline constexpr const char *CLASSES_PATH[] = {"SOFTWARE", "Classes"};

// Frees an arena block: one mapped from the system (`mapped_bytes` of it), or one from new[].
struct ArenaBlockFree {
    size_t mapped_bytes = 0;
    void operator()(char *block) const;
};
using ArenaBlock = std::unique_ptr<char[], ArenaBlockFree>;

// Bump allocation in blocks; nothing is freed alone except arrays given back to `arena_release`, which
// later arrays of their size class reuse. Not thread-safe: each loading thread fills an arena of its own,
// which the tree adopts afterwards (arena_adopt). An arena whose blocks are ARENA_HUGE_BLOCK_BYTES (what the
// loader gives a large file's parts) maps them on that boundary and asks for huge pages: a large tree
// then costs a page fault and a TLB entry for every 2 MiB written, not for every 4 KiB.
inline constexpr size_t ARENA_HUGE_BLOCK_BYTES = size_t{2} << 20;
struct RegistryArena {
    size_t block_bytes = 1 << 20;
    std::vector<ArenaBlock> blocks;
    char *next = nullptr;
    size_t left = 0;
    void *free_arrays[40] = {};  // by size class: blocks of at least 2^class bytes
    size_t keys_made = 0;
    // The keys made unready for enumeration (subkeys out of order, values marked deleted) while this arena
    // was the thread's, each once: what tree_prepare_all has to do, without a walk over every key.
    std::vector<struct RegistryKey *> keys_to_prepare;
};

// `bytes` aligned for any record.
void *arena_allocate(RegistryArena &arena, size_t bytes);
// `bytes` at any address, for texts.
void *arena_allocate_unaligned(RegistryArena &arena, size_t bytes);
// Gives back the end of the last piece handed out, `reserved` bytes at `piece` of which `used` are kept.
void arena_shrink_last(RegistryArena &arena, void *piece, size_t reserved, size_t used);
// A copy of `text` with a zero byte after it.
const char *arena_copy_text(RegistryArena &arena, std::string_view text);
// An array of at least `bytes` bytes, from the free arrays when one fits; *granted says how many it holds.
void *arena_array(RegistryArena &arena, size_t bytes, size_t *granted);
// Gives an array (of `bytes` bytes) back for reuse.
void arena_release(RegistryArena &arena, void *array, size_t bytes);
// Moves every block of `from` into `into`; what `from` handed out stays valid and now belongs to `into`.
void arena_adopt(RegistryArena &into, RegistryArena &from);

// How a value's `data` are held.
enum ValueDataForm : uint8_t {
    VALUE_DATA_BYTES,       // `data` are exactly the bytes RegEnumValueA returns
    VALUE_DATA_IN_SOURCE,   // `data` are the source's own form of them; value_data asks the source
};

struct RegistryValue {
    const char *name;                  // zero-terminated
    const char *data;                  // see `data_form`
    uint32_t name_length;
    uint32_t data_length;              // bytes at `data`
    DWORD type;
    uint16_t source_index;             // the file that holds it (value_source); 0 for a value in memory only
    uint8_t data_form : 2;             // a ValueDataForm
    uint8_t source_flags : 2;          // the source's note on how to read its form of the data
    uint8_t deleted : 1;               // removed during loading; dropped at the next enumeration
    uint8_t delete_request : 1;        // only in a source's staged values: a "delete this name" entry
};
static_assert(sizeof(RegistryValue) <= 32, "a value record stays within 32 bytes");

struct KeyIndex;

// A key's record is the largest part of a loaded registry (0.6 keys a value in a whole machine's export), so
// it keeps to one cache line: its source is a number in the tree's table of sources, not a pointer. It has
// no last-write time: a .reg file holds none (the Reg* calls give 0 for a tree key).
struct RegistryKey {
    const char *name;  // zero-terminated
    RegistryKey *parent;
    RegistryKey **children;            // room for a power of two of them, at least 2
    RegistryValue *values;
    KeyIndex *index;                   // null while the key has at most 8 subkeys and 8 values
    uint32_t name_length;
    uint32_t value_count, value_capacity;
    uint32_t child_count;
    uint32_t name_hash;                // of the upper-cased name
    // The last source with a section for this key (new values go there), as tree_source_index numbers it
    // (key_section_source). 0: none.
    uint16_t section_source;
    uint8_t root : 2;
    uint8_t access : 2;                // a KeyAccess
    bool memory_only : 1;              // made through the test seam: writes change memory only
    bool children_unsorted : 1;
    bool has_deleted_values : 1;       // some values are marked deleted: the next enumeration drops them
    bool classes_spelled : 1;          // a source has had a [HKEY_CLASSES_ROOT\...] section for it
    bool queued_for_prepare : 1;       // on an arena's keys_to_prepare
};
static_assert(sizeof(RegistryKey) <= 64, "a key record stays within 64 bytes");
static_assert(ROOT_COUNT <= 4 && KEY_ACCESS_NONE < 4, "roots and access rights fit in two bits");

struct RegistryTree {
    RegistryKey *roots[ROOT_COUNT] = {};
    RegistryArena arena;
};

// The entry of tree root `root` in the table of root names, and the tree root of an entry: the tree numbers
// its roots in the table's order.
const RootName &tree_root_name(int root);
int tree_root_of(const RootName &name);

std::string upper_ascii(std::string_view text);
// True when the names are equal upper-cased (ASCII letters only), as the registry compares them.
bool same_name(std::string_view a, std::string_view b);

// Gives a tree with four empty roots; keys are made in its arena from now on.
void tree_reset(RegistryTree &tree);
// Gives a tree built apart, on this thread, for a loader's thread to fill and then graft into the registry's
// tree: four empty roots in its arena (which may hold records already), made the thread's arena.
void tree_begin_apart(RegistryTree &tree);
// Makes `arena` the one this thread makes keys in; returns the one before.
RegistryArena *tree_use_arena(RegistryArena *arena);

// The number that stands for `source` in value records of the current tree (0 for null). Not thread-safe:
// a loader takes it before its threads start. At most 65,535 sources a tree.
uint16_t tree_source_index(RegistrySource *source);
RegistrySource *value_source(const RegistryValue &value);
RegistrySource *key_section_source(const RegistryKey *key);

inline std::string_view key_name(const RegistryKey *key) { return {key->name, key->name_length}; }
inline std::string_view value_name(const RegistryValue &value) { return {value.name, value.name_length}; }

RegistryKey *key_find_child(RegistryKey *key, std::string_view name);
// Finds or creates the subkey; a new one inherits nothing but its place.
RegistryKey *key_add_child(RegistryKey *key, std::string_view name);
// Makes `child`, a key of a tree built apart (tree_begin_apart) whose arena this tree adopts, a subkey of
// `key`, with its whole subtree. `key` must have no subkey of that name.
void key_graft_child(RegistryKey *key, RegistryKey *child);
// A subkey of a later key that has the name of one already merged (see key_merge_children): `later` is to
// be merged into `kept`, in the order the entries come.
struct ChildCollision {
    RegistryKey *kept;
    RegistryKey *later;
    uint32_t from;  // the position in `from` of later's parent
};
// Makes the subkeys of the keys `from` (of trees built apart, in order) subkeys of `key` as well, in one pass
// over the lists: `key`'s subkeys and each list are put in enumeration order first (`from`'s as loading's
// threads leave them, normally), and the result is in that order too, with no sort or lookup left to do. A
// name found more than once stays where its first entry was, `key`'s own before all of `from`'s; each later
// entry goes into *collisions, grouped by the kept key, in `from`'s order. `from`'s keys keep their arrays.
void key_merge_children(RegistryKey *key, const std::vector<RegistryKey *> &from, std::vector<ChildCollision> *collisions);
// Gives the arrays of a key that no tree holds any more (its subkeys and values merged elsewhere) back to the
// current arena, which must own their memory, for later arrays to use.
void key_release_arrays(RegistryKey *key);
// Removes the subkey with its whole subtree. Pointers into that subtree are invalid afterwards.
void key_delete_child(RegistryKey *key, std::string_view name);

RegistryValue *key_find_value(RegistryKey *key, std::string_view name);
// Replaces the value's type, data and source in place (it keeps its position and its stored name) or appends
// a new value; the name and data are copied into the arena. May move the value array: pointers to values of
// this key are invalid afterwards.
RegistryValue &key_set_value(RegistryKey *key, std::string_view name, DWORD type, std::string_view data,
                             RegistrySource *source);
// As key_set_value, with a record whose name and data already live in the tree's arena (or in the source's
// file): only the record is copied.
RegistryValue &key_set_value_record(RegistryKey *key, const RegistryValue &record);
// Gives a key without values the `count` records at `records` (in the tree's arena) as its values, without
// copying them. A name that comes twice keeps its first place and takes the later data, as key_set_value
// would. Entries with `delete_request` are not allowed here.
void key_adopt_values(RegistryKey *key, RegistryValue *records, uint32_t count);
void key_delete_value(RegistryKey *key, std::string_view name);

// Puts subkeys in enumeration order and drops deleted values. Cheap when nothing changed since the last call.
void key_prepare_enumeration(RegistryKey *key);
// Does key_prepare_enumeration for every key that needs it (those of the arena's keys_to_prepare), so that
// the walk finds every key ready: in a large tree with `threads` threads, in a small one (or with one
// thread) on this thread, and the tree is then still left to the walk. Nothing else may use the tree
// meanwhile. `threads` 0: as many as usable_processors(). A tree is large from 100,000 keys on
// (registry_seam.h). Returns true when it put every key of a large tree in order.
bool tree_prepare_all(RegistryTree &tree, unsigned threads);

// key_prepare_enumeration for `key` and every key below it, on this thread.
void tree_prepare_subtree(RegistryKey *key);

// The processors this process may run on (its affinity, as taskset sets it).
unsigned usable_processors();

// The key's path below its root, parts in stored case.
std::vector<std::string> key_path_parts(const RegistryKey *key);

// Asks the processor to fetch the value's name and the start of its data (up to 1 KiB of it), for a caller
// that is about to read them: a walk reaches values in registry order, far apart in memory.
inline void value_prefetch(const RegistryValue &value) {
    __builtin_prefetch(value.name);
    const size_t reach = value.data_length < 1024 ? value.data_length : 1024;
    for (size_t offset = 0; offset < reach; offset += 64) __builtin_prefetch(value.data + offset);
}

// The value's data as RegEnumValueA returns them. For data held in their source's form, the source decodes
// them into *scratch and the view points there (valid until *scratch changes).
std::string_view value_data(const RegistryValue &value, std::string *scratch);

#endif
