// The in-memory registry that every source loads into and that the Reg* functions serve.
//
// Memory: keys, names, value records and value data live in the tree's arena (blocks of 1 MiB, bump
// allocated, freed all at once by tree_reset), so a key costs one 88-byte record plus its name, and a value
// one 40-byte record plus its name and data: no per-value std::string and no upper-cased copy of any name.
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

#include "platform/registry.h"

class RegistrySource;

enum KeyAccess : uint8_t { KEY_ACCESS_FULL, KEY_ACCESS_READ_ONLY, KEY_ACCESS_NONE };

enum { ROOT_CLASSES_ROOT, ROOT_CURRENT_USER, ROOT_LOCAL_MACHINE, ROOT_USERS, ROOT_COUNT };

// Bump allocation in blocks; nothing is freed alone except arrays given back to `arena_release`, which
// later arrays of their size class reuse. Not thread-safe: each loading thread fills an arena of its own,
// which the tree adopts afterwards (arena_adopt).
struct RegistryArena {
    std::vector<std::unique_ptr<char[]>> blocks;
    char *next = nullptr;
    size_t left = 0;
    void *free_arrays[40] = {};  // by size class: blocks of at least 2^class bytes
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
    RegistrySource *source;            // the file that holds it; null for a value that lives in memory only
    uint32_t name_length;
    uint32_t data_length;              // bytes at `data`
    DWORD type;
    ValueDataForm data_form;
    uint8_t source_flags;              // the source's note on how to read its form of the data
    bool deleted;                      // removed during loading; dropped at the next enumeration
    bool delete_request;               // only in a source's staged values: a "delete this name" entry
};

struct KeyIndex;

struct RegistryKey {
    const char *name;  // zero-terminated
    uint32_t name_length;
    uint8_t root;
    KeyAccess access;
    bool memory_only;                  // made through the test seam: writes change memory only
    bool children_unsorted;
    RegistryKey *parent;
    RegistrySource *section_source;    // last source with a section for this key: new values go there
    uint64_t last_write_time;          // 100 ns units since 1601, as FILETIME counts

    RegistryKey **children;
    uint32_t child_count, child_capacity;
    RegistryValue *values;
    uint32_t value_count, value_capacity;
    KeyIndex *index;                   // null while the key has at most 8 subkeys and 8 values
    uint32_t deleted_values;
    uint32_t name_hash;                // of the upper-cased name
};

struct RegistryTree {
    RegistryKey *roots[ROOT_COUNT] = {};
    RegistryArena arena;
};

extern const char *const ROOT_NAMES[ROOT_COUNT];

std::string upper_ascii(std::string_view text);
// True when the names are equal upper-cased (ASCII letters only), as the registry compares them.
bool same_name(std::string_view a, std::string_view b);

// Gives a tree with four empty roots; keys are made in its arena from now on.
void tree_reset(RegistryTree &tree);
// The arena that keys and values are made in (that of the tree last reset).
RegistryArena &tree_arena();

inline std::string_view key_name(const RegistryKey *key) { return {key->name, key->name_length}; }
inline std::string_view value_name(const RegistryValue &value) { return {value.name, value.name_length}; }

RegistryKey *key_find_child(RegistryKey *key, std::string_view name);
// Finds or creates the subkey; a new one inherits nothing but its place.
RegistryKey *key_add_child(RegistryKey *key, std::string_view name);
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

// The key's path below its root, parts in stored case.
std::vector<std::string> key_path_parts(const RegistryKey *key);

// The value's data as RegEnumValueA returns them. For data held in their source's form, the source decodes
// them into *scratch and the view points there (valid until *scratch changes).
std::string_view value_data(const RegistryValue &value, std::string *scratch);

#endif
