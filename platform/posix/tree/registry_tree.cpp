// The in-memory registry tree: the arena, creation, lookup, deletion and the lazy ordering described in
// registry_tree.h.
#include "platform/posix/tree/registry_tree.h"

#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/posix/registry_seam.h"
#include "platform/posix/tree/registry_source.h"

static_assert(ROOT_COUNT == ROOT_NAME_COUNT, "the tree has a root for each entry of the table of root names");

const RootName &tree_root_name(int root) { return ROOT_NAME_TABLE[root]; }

int tree_root_of(const RootName &name) { return static_cast<int>(&name - ROOT_NAME_TABLE); }

namespace {

constexpr size_t ARENA_ALIGNMENT = 8;  // enough for every record of the tree
// Up to this many entries a lookup scans the array; beyond it the key gets a hash index.
constexpr uint32_t LINEAR_LOOKUP_LIMIT = 8;

// The arena keys and arrays are made in: the tree's, or on a thread of tree_prepare_all that thread's own.
thread_local RegistryArena *active_arena = nullptr;


// The smallest class whose blocks hold `bytes`, and the largest class that a block of `bytes` can serve.
unsigned class_holding(size_t bytes) {
    unsigned size_class = 4;
    while ((size_t{1} << size_class) < bytes) ++size_class;
    return size_class;
}
unsigned class_served_by(size_t bytes) {
    unsigned size_class = 4;
    while ((size_t{2} << size_class) <= bytes) ++size_class;
    return size_class;
}

char upper_char(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Orders names as Windows does: byte by byte upper-cased, unsigned, a prefix first. Negative, 0 or positive.
int compare_names(std::string_view a, std::string_view b) {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        const unsigned char x = static_cast<unsigned char>(upper_char(a[i]));
        const unsigned char y = static_cast<unsigned char>(upper_char(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool name_before(const RegistryKey *a, const RegistryKey *b) { return compare_names(key_name(a), key_name(b)) < 0; }

// Eight bytes with their ASCII lowercase letters upper-cased, all at once: a byte's high bit is set in
// `lower` where it is one of 'a' to 'z' (and below 0x80), and that bit shifted to 0x20 clears the letter's.
uint64_t upper_eight(uint64_t bytes) {
    constexpr uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
    const uint64_t low_seven = bytes & ~HIGH;
    const uint64_t from_a = low_seven + (0x80 - 'a') * ONES;     // high bit: at least 'a'
    const uint64_t past_z = low_seven + (0x80 - 'z' - 1) * ONES; // high bit: past 'z'
    const uint64_t lower = from_a & ~past_z & ~bytes & HIGH;
    return bytes ^ (lower >> 2);
}

// A hash of the upper-cased name, eight bytes a step (the last step's missing bytes zero, the length
// mixed in first), folded to 32 bits.
uint32_t name_hash(std::string_view name) {
    constexpr uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ull;
    uint64_t hash = (name.size() + 1) * 0xC2B2AE3D27D4EB4Full;
    size_t at = 0;
    for (; at + 8 <= name.size(); at += 8) {
        uint64_t bytes;
        memcpy(&bytes, name.data() + at, 8);
        hash = (hash ^ upper_eight(bytes)) * MULTIPLIER;
        hash ^= hash >> 29;
    }
    if (at < name.size()) {
        uint64_t bytes = 0;
        memcpy(&bytes, name.data() + at, name.size() - at);
        hash = (hash ^ upper_eight(bytes)) * MULTIPLIER;
        hash ^= hash >> 29;
    }
    hash *= MULTIPLIER;
    return static_cast<uint32_t>(hash ^ hash >> 32);
}

}  // namespace

void ArenaBlockFree::operator()(char *block) const {
    if (mapped_bytes)
        munmap(block, mapped_bytes);
    else
        delete[] block;
}

namespace {

// A block of ARENA_HUGE_BLOCK_BYTES on that boundary, marked for huge pages; null when the system gives
// none (the caller takes an ordinary block). The mapping is made twice the size and trimmed to the boundary.
char *map_huge_block() {
    const size_t size = ARENA_HUGE_BLOCK_BYTES;
    void *mapped = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + size - 1) & ~(uintptr_t{size} - 1);
    if (aligned > start) munmap(mapped, aligned - start);
    if (aligned + size < start + 2 * size) munmap(reinterpret_cast<void *>(aligned + size), start + 2 * size - aligned - size);
    char *block = reinterpret_cast<char *>(aligned);
#if defined(MADV_HUGEPAGE)
    madvise(block, size, MADV_HUGEPAGE);  // a hint: without it the block has ordinary pages
#endif
    return block;
}

char *new_block(RegistryArena &arena) {
    if (arena.block_bytes == ARENA_HUGE_BLOCK_BYTES) {
        if (char *block = map_huge_block()) {
            arena.blocks.emplace_back(block, ArenaBlockFree{ARENA_HUGE_BLOCK_BYTES});
            return block;
        }
    }
    arena.blocks.emplace_back(new char[arena.block_bytes]);
    return arena.blocks.back().get();
}

void *arena_take(RegistryArena &arena, size_t bytes, size_t alignment) {
    size_t pad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(arena.next)) & (alignment - 1);
    if (pad + bytes > arena.left) {
        if (bytes > arena.block_bytes / 4) {
            // A large piece gets a block of its own; the rest of the current block stays in use.
            arena.blocks.emplace_back(new char[bytes]);
            return arena.blocks.back().get();
        }
        arena.next = new_block(arena);
        arena.left = arena.block_bytes;
        pad = 0;
    }
    char *piece = arena.next + pad;
    arena.next = piece + bytes;
    arena.left -= pad + bytes;
    return piece;
}

}  // namespace

void *arena_allocate(RegistryArena &arena, size_t bytes) { return arena_take(arena, bytes == 0 ? 1 : bytes, ARENA_ALIGNMENT); }

void *arena_allocate_unaligned(RegistryArena &arena, size_t bytes) { return arena_take(arena, bytes == 0 ? 1 : bytes, 1); }

void arena_shrink_last(RegistryArena &arena, void *piece, size_t reserved, size_t used) {
    if (static_cast<char *>(piece) + reserved != arena.next || used > reserved) return;
    arena.next = static_cast<char *>(piece) + used;
    arena.left += reserved - used;
}

const char *arena_copy_text(RegistryArena &arena, std::string_view text) {
    char *copy = static_cast<char *>(arena_allocate_unaligned(arena, text.size() + 1));
    if (!text.empty()) memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

void *arena_array(RegistryArena &arena, size_t bytes, size_t *granted) {
    const unsigned size_class = class_holding(bytes);
    *granted = size_t{1} << size_class;
    if (size_class < 40 && arena.free_arrays[size_class]) {
        void *array = arena.free_arrays[size_class];
        arena.free_arrays[size_class] = *static_cast<void **>(array);
        return array;
    }
    return arena_allocate(arena, *granted);
}

void arena_release(RegistryArena &arena, void *array, size_t bytes) {
    if (!array || bytes < sizeof(void *) || bytes < 16) return;
    const unsigned size_class = class_served_by(bytes);
    if (size_class >= 40) return;
    *static_cast<void **>(array) = arena.free_arrays[size_class];
    arena.free_arrays[size_class] = array;
}

void arena_adopt(RegistryArena &into, RegistryArena &from) {
    // The blocks go in front, so that `into`'s current block stays the last one.
    into.blocks.insert(into.blocks.begin(), std::make_move_iterator(from.blocks.begin()),
                       std::make_move_iterator(from.blocks.end()));
    from.blocks.clear();
    from.next = nullptr;
    from.left = 0;
    into.keys_made += from.keys_made;
    from.keys_made = 0;
    into.keys_to_prepare.insert(into.keys_to_prepare.end(), from.keys_to_prepare.begin(), from.keys_to_prepare.end());
    std::vector<RegistryKey *>().swap(from.keys_to_prepare);
}

std::string upper_ascii(std::string_view text) {
    std::string upper(text);
    for (char &c : upper) c = upper_char(c);
    return upper;
}

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && upper_char(a[i]) != upper_char(b[i])) return false;
    }
    return true;
}

namespace {

std::vector<RegistrySource *> &source_table() {
    static std::vector<RegistrySource *> table{nullptr};
    return table;
}

}  // namespace

uint16_t tree_source_index(RegistrySource *source) {
    std::vector<RegistrySource *> &table = source_table();
    for (size_t i = 0; i < table.size(); ++i) {
        if (table[i] == source) return static_cast<uint16_t>(i);
    }
    if (table.size() > UINT16_MAX) throw std::length_error("more than 65,535 registry sources");
    table.push_back(source);
    return static_cast<uint16_t>(table.size() - 1);
}

RegistrySource *value_source(const RegistryValue &value) { return source_table()[value.source_index]; }

RegistrySource *key_section_source(const RegistryKey *key) { return source_table()[key->section_source]; }

namespace {

RegistryKey *new_key(RegistryArena &arena, std::string_view name, RegistryKey *parent, int root, uint32_t hash) {
    RegistryKey *key = static_cast<RegistryKey *>(arena_allocate(arena, sizeof(RegistryKey)));
    ++arena.keys_made;
    memset(static_cast<void *>(key), 0, sizeof(RegistryKey));
    key->name = arena_copy_text(arena, name);
    key->name_length = static_cast<uint32_t>(name.size());
    key->name_hash = hash;
    key->parent = parent;
    key->root = static_cast<uint8_t>(root);
    key->access = KEY_ACCESS_FULL;
    return key;
}

}  // namespace

void tree_reset(RegistryTree &tree) {
    tree.arena.blocks.clear();
    tree.arena.keys_made = 0;
    std::vector<RegistryKey *>().swap(tree.arena.keys_to_prepare);
    tree.arena.next = nullptr;
    tree.arena.left = 0;
    for (void *&list : tree.arena.free_arrays) list = nullptr;
    active_arena = &tree.arena;
    source_table().assign(1, nullptr);
    for (int root = 0; root < ROOT_COUNT; ++root) {
        const char *name = tree_root_name(root).long_name;
        tree.roots[root] = new_key(tree.arena, name, nullptr, root, name_hash(name));
    }
}

// Open-addressing slots by name, for a key with many subkeys or values: each slot holds the name's hash and
// its position + 1 (0 when empty), so that a probe compares hashes without reading the entry. Slots of
// deleted values stay until the next rebuild; a lookup steps over them.
struct Slot {
    uint32_t hash;
    uint32_t position;  // + 1
};
struct KeyIndex {
    Slot *child_slots;
    uint32_t child_slot_count, child_slots_used;
    Slot *value_slots;
    uint32_t value_slot_count, value_slots_used;
};

namespace {

// The two marks that make a key unready for enumeration; either puts the key on the list of the thread's
// arena for tree_prepare_all, once until that has taken it off.
void note_unready(RegistryKey *key) {
    if (key->queued_for_prepare) return;
    active_arena->keys_to_prepare.push_back(key);
    key->queued_for_prepare = true;
}
void mark_children_unsorted(RegistryKey *key) {
    note_unready(key);
    key->children_unsorted = true;
}
void mark_deleted_values(RegistryKey *key) {
    note_unready(key);
    key->has_deleted_values = true;
}

KeyIndex *index_of(RegistryKey *key) {
    if (!key->index) {
        key->index = static_cast<KeyIndex *>(arena_allocate(*active_arena, sizeof(KeyIndex)));
        memset(key->index, 0, sizeof(KeyIndex));
    }
    return key->index;
}

void slots_place(Slot *slots, uint32_t slot_count, uint32_t hash, size_t position) {
    const size_t mask = slot_count - 1;
    size_t slot = hash & mask;
    while (slots[slot].position != 0) slot = (slot + 1) & mask;
    slots[slot] = {hash, static_cast<uint32_t>(position + 1)};
}

// Makes new slots with room for `expected` names at most half full; the old slots go back to the arena, or
// are cleared and used again when they are of that size (as after a sort), which allocates nothing.
Slot *slots_make(Slot *old, uint32_t old_count, size_t expected, uint32_t *slot_count) {
    uint32_t size = 16;
    while (size < expected * 2) size *= 2;
    if (old && old_count == size) {
        memset(static_cast<void *>(old), 0, size * sizeof(Slot));
        return old;
    }
    arena_release(*active_arena, old, old_count * sizeof(Slot));
    size_t granted;
    Slot *slots = static_cast<Slot *>(arena_array(*active_arena, size * sizeof(Slot), &granted));
    memset(static_cast<void *>(slots), 0, size * sizeof(Slot));
    *slot_count = size;
    return slots;
}

// A key with an index keeps it; one without gets it once it has more subkeys than a scan should pass and
// they are out of order (in order, a binary search finds them: see child_position).
void child_index_rebuild(RegistryKey *key) {
    if ((!key->index || !key->index->child_slots) && (key->child_count <= LINEAR_LOOKUP_LIMIT || !key->children_unsorted))
        return;
    KeyIndex *index = index_of(key);
    index->child_slots = slots_make(index->child_slots, index->child_slot_count, key->child_count, &index->child_slot_count);
    for (uint32_t i = 0; i < key->child_count; ++i) slots_place(index->child_slots, index->child_slot_count, key->children[i]->name_hash, i);
    index->child_slots_used = key->child_count;
}

void value_index_rebuild(RegistryKey *key) {
    uint32_t live = 0;
    for (uint32_t i = 0; i < key->value_count; ++i) live += !key->values[i].deleted;
    if (live <= LINEAR_LOOKUP_LIMIT && (!key->index || !key->index->value_slots)) return;
    KeyIndex *index = index_of(key);
    index->value_slots = slots_make(index->value_slots, index->value_slot_count, live, &index->value_slot_count);
    index->value_slots_used = 0;
    for (uint32_t i = 0; i < key->value_count; ++i) {
        if (key->values[i].deleted) continue;
        slots_place(index->value_slots, index->value_slot_count, name_hash(value_name(key->values[i])), i);
        ++index->value_slots_used;
    }
}

// By the index when the key has one; else by a binary search when the subkeys are many (they are in order
// then), checking the last one first, since a file in the registry's order adds each new subkey after the
// others; else by a scan.
long child_position(const RegistryKey *key, std::string_view name, uint32_t hash) {
    if (key->child_count > LINEAR_LOOKUP_LIMIT && (!key->index || !key->index->child_slots)) {
        const int against_last = compare_names(name, key_name(key->children[key->child_count - 1]));
        if (against_last >= 0) return against_last == 0 ? static_cast<long>(key->child_count - 1) : -1;
        uint32_t low = 0, high = key->child_count - 1;  // the name is before children[high]
        while (low < high) {
            const uint32_t middle = low + (high - low) / 2;
            const int order = compare_names(name, key_name(key->children[middle]));
            if (order == 0) return static_cast<long>(middle);
            if (order < 0)
                high = middle;
            else
                low = middle + 1;
        }
        return -1;
    }
    if (key->index && key->index->child_slots) {
        const KeyIndex *index = key->index;
        const size_t mask = index->child_slot_count - 1;
        for (size_t slot = hash & mask; index->child_slots[slot].position != 0; slot = (slot + 1) & mask) {
            if (index->child_slots[slot].hash != hash) continue;
            const size_t position = index->child_slots[slot].position - 1;
            if (same_name(key_name(key->children[position]), name)) return static_cast<long>(position);
        }
        return -1;
    }
    for (uint32_t i = 0; i < key->child_count; ++i) {
        const RegistryKey *child = key->children[i];
        if (child->name_hash == hash && same_name(key_name(child), name)) return static_cast<long>(i);
    }
    return -1;
}

long value_position(const RegistryKey *key, std::string_view name) {
    if (key->index && key->index->value_slots) {
        const KeyIndex *index = key->index;
        const size_t mask = index->value_slot_count - 1;
        const uint32_t hash = name_hash(name);
        for (size_t slot = hash & mask; index->value_slots[slot].position != 0; slot = (slot + 1) & mask) {
            if (index->value_slots[slot].hash != hash) continue;
            const size_t position = index->value_slots[slot].position - 1;
            const RegistryValue &value = key->values[position];
            if (!value.deleted && same_name(value_name(value), name)) return static_cast<long>(position);
        }
        return -1;
    }
    for (uint32_t i = 0; i < key->value_count; ++i) {
        const RegistryValue &value = key->values[i];
        if (!value.deleted && same_name(value_name(value), name)) return static_cast<long>(i);
    }
    return -1;
}

// Room for one more entry in an array of `count` of `capacity` entries of `size` bytes.
template <typename Entry>
void grow_for_one(Entry **array, uint32_t count, uint32_t *capacity) {
    if (count < *capacity) return;
    const size_t wanted = std::max<size_t>(2, size_t{*capacity} * 2);
    size_t granted;
    Entry *grown = static_cast<Entry *>(arena_array(*active_arena, wanted * sizeof(Entry), &granted));
    if (count > 0) memcpy(static_cast<void *>(grown), *array, count * sizeof(Entry));
    arena_release(*active_arena, *array, *capacity * sizeof(Entry));
    *array = grown;
    *capacity = static_cast<uint32_t>(std::min<size_t>(granted / sizeof(Entry), UINT32_MAX));
}

void value_index_add(RegistryKey *key, uint32_t position) {
    KeyIndex *index = key->index;
    if (!index || !index->value_slots) {
        if (key->value_count > LINEAR_LOOKUP_LIMIT) value_index_rebuild(key);
        return;
    }
    if ((index->value_slots_used + 1) * 2 > index->value_slot_count) {
        value_index_rebuild(key);  // `position` is among them already
        return;
    }
    slots_place(index->value_slots, index->value_slot_count, name_hash(value_name(key->values[position])), position);
    ++index->value_slots_used;
}

}  // namespace

RegistryKey *key_find_child(RegistryKey *key, std::string_view name) {
    const long position = child_position(key, name, name_hash(name));
    return position < 0 ? nullptr : key->children[position];
}

namespace {

// Appends `child` to the key's subkeys and to its index. Subkeys that come in order stay in order, and
// need no index.
void append_child(RegistryKey *key, RegistryKey *child) {
    const uint32_t hash = child->name_hash;
    if (key->child_count == 0 || (key->child_count >= 2 && (key->child_count & (key->child_count - 1)) == 0)) {
        uint32_t capacity = key->child_count;  // full: the array holds a power of two, at least 2
        grow_for_one(&key->children, key->child_count, &capacity);
    }
    if (key->child_count > 0 && !name_before(key->children[key->child_count - 1], child)) mark_children_unsorted(key);
    key->children[key->child_count] = child;
    ++key->child_count;
    KeyIndex *index = key->index;
    if (index && index->child_slots && (index->child_slots_used + 1) * 2 <= index->child_slot_count) {
        slots_place(index->child_slots, index->child_slot_count, hash, key->child_count - 1);
        ++index->child_slots_used;
    } else if (key->child_count > LINEAR_LOOKUP_LIMIT) {
        child_index_rebuild(key);
    }
}

}  // namespace

RegistryKey *key_add_child(RegistryKey *key, std::string_view name) {
    const uint32_t hash = name_hash(name);
    // Subkeys in order and a name after the last of them, as an export brings them: the name is new.
    const bool after_all = key->child_count == 0 ||
                           (!key->children_unsorted && compare_names(key_name(key->children[key->child_count - 1]), name) < 0);
    const long position = after_all ? -1 : child_position(key, name, hash);
    if (position >= 0) return key->children[position];
    RegistryKey *child = new_key(*active_arena, name, key, key->root, hash);
    append_child(key, child);
    return child;
}

void key_graft_child(RegistryKey *key, RegistryKey *child) {
    child->parent = key;
    append_child(key, child);
}

void key_release_arrays(RegistryKey *key) {
    RegistryArena &arena = *active_arena;
    if (key->child_count > 0) {
        uint32_t capacity = 2;
        while (capacity < key->child_count) capacity *= 2;
        arena_release(arena, key->children, capacity * sizeof(RegistryKey *));
    }
    if (key->value_count > 0) arena_release(arena, key->values, key->value_capacity * sizeof(RegistryValue));
    if (key->index) {
        arena_release(arena, key->index->child_slots, key->index->child_slot_count * sizeof(Slot));
        arena_release(arena, key->index->value_slots, key->index->value_slot_count * sizeof(Slot));
    }
    key->children = nullptr;
    key->child_count = 0;
    key->values = nullptr;
    key->value_count = key->value_capacity = 0;
    key->index = nullptr;
}

void tree_begin_apart(RegistryTree &tree) {
    active_arena = &tree.arena;
    for (int root = 0; root < ROOT_COUNT; ++root) {
        const char *name = tree_root_name(root).long_name;
        tree.roots[root] = new_key(tree.arena, name, nullptr, root, name_hash(name));
    }
}

RegistryArena *tree_use_arena(RegistryArena *arena) {
    RegistryArena *previous = active_arena;
    active_arena = arena;
    return previous;
}

void key_delete_child(RegistryKey *key, std::string_view name) {
    const long position = child_position(key, name, name_hash(name));
    if (position < 0) return;
    // The subtree's memory stays in the arena until the tree is reset; nothing can reach it any more.
    memmove(&key->children[position], &key->children[position + 1], (key->child_count - position - 1) * sizeof(RegistryKey *));
    --key->child_count;
    child_index_rebuild(key);
}

RegistryValue *key_find_value(RegistryKey *key, std::string_view name) {
    const long position = value_position(key, name);
    return position < 0 ? nullptr : &key->values[position];
}

RegistryValue &key_set_value_record(RegistryKey *key, const RegistryValue &record) {
    const long position = value_position(key, value_name(record));
    if (position >= 0) {
        RegistryValue &value = key->values[position];
        const char *name = value.name;
        const uint32_t name_length = value.name_length;
        value = record;
        value.name = name;
        value.name_length = name_length;
        value.deleted = false;
        value.delete_request = false;
        return value;
    }
    grow_for_one(&key->values, key->value_count, &key->value_capacity);
    RegistryValue &value = key->values[key->value_count];
    value = record;
    value.deleted = false;
    value.delete_request = false;
    ++key->value_count;
    value_index_add(key, key->value_count - 1);
    return key->values[key->value_count - 1];
}

RegistryValue &key_set_value(RegistryKey *key, std::string_view name, DWORD type, std::string_view data,
                             RegistrySource *source) {
    RegistryValue record{};
    RegistryValue *existing = key_find_value(key, name);
    record.name = existing ? existing->name : arena_copy_text(*active_arena, name);
    record.name_length = static_cast<uint32_t>(name.size());
    char *bytes = static_cast<char *>(arena_allocate_unaligned(*active_arena, data.size()));
    if (!data.empty()) memcpy(bytes, data.data(), data.size());
    record.data = bytes;
    record.data_length = static_cast<uint32_t>(data.size());
    record.type = type;
    record.source_index = tree_source_index(source);
    record.data_form = VALUE_DATA_BYTES;
    return key_set_value_record(key, record);
}

void key_adopt_values(RegistryKey *key, RegistryValue *records, uint32_t count) {
    key->values = records;
    key->value_count = count;
    key->value_capacity = count;
    key->has_deleted_values = false;
    // A name given twice: the first place keeps the later data, the later entry goes.
    const auto fold_repeat = [&](uint32_t first, uint32_t later) {
        RegistryValue &kept = key->values[first];
        const char *name = kept.name;
        const uint32_t name_length = kept.name_length;
        kept = key->values[later];
        kept.name = name;
        kept.name_length = name_length;
        key->values[later].deleted = true;
        mark_deleted_values(key);
    };
    if (count <= LINEAR_LOOKUP_LIMIT) {
        for (uint32_t later = 1; later < count; ++later) {
            for (uint32_t first = 0; first < later; ++first) {
                if (!key->values[first].deleted && same_name(value_name(key->values[first]), value_name(key->values[later]))) {
                    fold_repeat(first, later);
                    break;
                }
            }
        }
        return;
    }
    KeyIndex *index = index_of(key);
    index->value_slots = slots_make(index->value_slots, index->value_slot_count, count, &index->value_slot_count);
    index->value_slots_used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const long earlier = value_position(key, value_name(key->values[i]));
        if (earlier >= 0) {
            fold_repeat(static_cast<uint32_t>(earlier), i);
            continue;
        }
        slots_place(index->value_slots, index->value_slot_count, name_hash(value_name(key->values[i])), i);
        ++index->value_slots_used;
    }
}

void key_delete_value(RegistryKey *key, std::string_view name) {
    RegistryValue *value = key_find_value(key, name);
    if (!value) return;
    value->deleted = true;
    mark_deleted_values(key);
}

namespace {

// A subkey for the sort: the first eight bytes of its name upper-cased, the first in the highest byte and
// zeros past its end, so that different prefixes order as the names do.
struct SortEntry {
    uint64_t prefix;
    RegistryKey *key;
};

uint64_t name_prefix(std::string_view name) {
    uint64_t prefix = 0;
    for (size_t i = 0; i < 8; ++i) {
        const unsigned char c = i < name.size() ? static_cast<unsigned char>(upper_char(name[i])) : 0;
        prefix = prefix << 8 | c;
    }
    return prefix;
}

// Sorts a key's many subkeys. Each subkey's record and name are read once, for its prefix; the sort then
// compares prefixes in one array, and reads names again only for prefixes that are the same. Subkeys that
// come in order (an export's) are found so in one pass over the prefixes.
void sort_children(RegistryKey *key) {
    thread_local std::vector<SortEntry> entries;
    entries.resize(key->child_count);
    for (uint32_t i = 0; i < key->child_count; ++i) entries[i] = {name_prefix(key_name(key->children[i])), key->children[i]};
    const auto before = [](const SortEntry &a, const SortEntry &b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return name_before(a.key, b.key);
    };
    if (std::is_sorted(entries.begin(), entries.end(), before)) return;
    // Sibling names differ (upper-cased, as they compare), so the order has no ties to keep stable.
    std::sort(entries.begin(), entries.end(), before);
    for (uint32_t i = 0; i < key->child_count; ++i) key->children[i] = entries[i].key;
    if (entries.capacity() > 65536) std::vector<SortEntry>().swap(entries);  // keep no large buffer for good
}

// The head of one list in key_merge_children's merge.
struct MergeHead {
    uint64_t prefix;
    uint32_t list;      // 0: the key's own subkeys; i + 1: those of from[i]
    uint32_t position;
    RegistryKey *key;
};

// True when `a` comes after `b`: by name, and for the same name by list, so that earlier lists win.
bool merge_after(const MergeHead &a, const MergeHead &b) {
    if (a.prefix != b.prefix) return a.prefix > b.prefix;
    const int order = compare_names(key_name(a.key), key_name(b.key));
    if (order != 0) return order > 0;
    return a.list > b.list;
}

}  // namespace

void key_merge_children(RegistryKey *key, const std::vector<RegistryKey *> &from, std::vector<ChildCollision> *collisions) {
    key_prepare_enumeration(key);
    size_t total = key->child_count;
    for (RegistryKey *other : from) {
        key_prepare_enumeration(other);
        total += other->child_count;
    }
    if (total == key->child_count) return;
    const auto list_of = [&](uint32_t list) { return list == 0 ? key : from[list - 1]; };
    // A k-way merge through a heap of the lists' heads: O(subkeys log lists), each subkey's name read for
    // its prefix once.
    std::vector<MergeHead> heads;
    heads.reserve(from.size() + 1);
    const auto push_head = [&](uint32_t list, uint32_t position) {
        RegistryKey *owner = list_of(list);
        if (position >= owner->child_count) return;
        RegistryKey *child = owner->children[position];
        // The subkeys' records lie scattered: fetch the ones this list comes to next ahead of time.
        if (position + 8 < owner->child_count) __builtin_prefetch(owner->children[position + 8]);
        if (position + 4 < owner->child_count) __builtin_prefetch(owner->children[position + 4]->name);
        heads.push_back({name_prefix(key_name(child)), list, position, child});
        std::push_heap(heads.begin(), heads.end(), merge_after);
    };
    for (uint32_t list = 0; list <= from.size(); ++list) push_head(list, 0);
    size_t capacity = 2;
    while (capacity < total) capacity *= 2;
    size_t granted;
    RegistryKey **merged = static_cast<RegistryKey **>(arena_array(*active_arena, capacity * sizeof(RegistryKey *), &granted));
    uint32_t count = 0;
    uint64_t last_prefix = 0;
    while (!heads.empty()) {
        std::pop_heap(heads.begin(), heads.end(), merge_after);
        const MergeHead head = heads.back();
        heads.pop_back();
        push_head(head.list, head.position + 1);
        RegistryKey *last = count ? merged[count - 1] : nullptr;
        if (last && last_prefix == head.prefix && same_name(key_name(last), key_name(head.key))) {
            collisions->push_back({last, head.key, head.list - 1});
            continue;
        }
        head.key->parent = key;
        merged[count++] = head.key;
        last_prefix = head.prefix;
    }
    if (key->child_count > 0) {
        uint32_t old_capacity = 2;
        while (old_capacity < key->child_count) old_capacity *= 2;
        arena_release(*active_arena, key->children, old_capacity * sizeof(RegistryKey *));
    }
    key->children = merged;
    key->child_count = count;
    child_index_rebuild(key);
}

void key_prepare_enumeration(RegistryKey *key) {
    if (key->children_unsorted) {
        if (key->child_count <= 16) {
            // Insertion sort, stable, with no buffer to allocate: most keys have a few subkeys.
            for (uint32_t i = 1; i < key->child_count; ++i) {
                RegistryKey *child = key->children[i];
                uint32_t j = i;
                for (; j > 0 && name_before(child, key->children[j - 1]); --j) key->children[j] = key->children[j - 1];
                key->children[j] = child;
            }
        } else {
            sort_children(key);
        }
        key->children_unsorted = false;
        child_index_rebuild(key);
    }
    if (key->has_deleted_values) {
        RegistryValue *end = std::remove_if(key->values, key->values + key->value_count,
                                            [](const RegistryValue &value) { return value.deleted; });
        key->value_count = static_cast<uint32_t>(end - key->values);
        key->has_deleted_values = false;
        value_index_rebuild(key);
    }
}

std::vector<std::string> key_path_parts(const RegistryKey *key) {
    std::vector<std::string> parts;
    for (; key->parent != nullptr; key = key->parent) parts.emplace_back(key_name(key));
    std::reverse(parts.begin(), parts.end());
    return parts;
}

std::string_view value_data(const RegistryValue &value, std::string *scratch) {
    if (value.data_form == VALUE_DATA_BYTES) return {value.data, value.data_length};
    value_source(value)->decode_value_data(value, scratch);
    return *scratch;
}

namespace {


void prepare_subtree(RegistryKey *top) {
    std::vector<RegistryKey *> pending{top};
    while (!pending.empty()) {
        RegistryKey *key = pending.back();
        pending.pop_back();
        key_prepare_enumeration(key);
        pending.insert(pending.end(), key->children, key->children + key->child_count);
    }
}

}  // namespace

size_t tree_parallel_prepare_keys = 100000;

unsigned usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

void tree_prepare_subtree(RegistryKey *key) { prepare_subtree(key); }

bool tree_prepare_all(RegistryTree &tree, unsigned threads) {
    if (threads == 0) threads = usable_processors();
    std::vector<RegistryKey *> keys;
    keys.swap(tree.arena.keys_to_prepare);
    // Each key is on the list once, so each is prepared by one thread alone; its mark comes off with it.
    const auto prepare = [](RegistryKey *key) {
        key->queued_for_prepare = false;
        key_prepare_enumeration(key);
    };
    if (threads < 2 || tree.arena.keys_made < tree_parallel_prepare_keys) {
        // On this thread; the tree is still left to the walk, which checks every key as it goes.
        try {
            for (RegistryKey *key : keys) prepare(key);
        } catch (const std::bad_alloc &) {
        }
        return false;
    }
    // Keys in chunks, taken in turn: a key's cost is its number of subkeys and values, and keys of few of
    // them are nearly all.
    constexpr size_t CHUNK = 256;
    std::atomic<size_t> taken{0};
    std::atomic<bool> complete{true};
    std::vector<RegistryArena> arenas(threads);
    const auto work = [&](RegistryArena *arena) {
        active_arena = arena;  // for what an ordering may allocate; adopted below
        try {
            for (size_t first; (first = taken.fetch_add(CHUNK)) < keys.size();) {
                const size_t last = std::min(first + CHUNK, keys.size());
                for (size_t i = first; i < last; ++i) prepare(keys[i]);
            }
        } catch (const std::bad_alloc &) {
            // Out of memory: what is left unordered, the walk orders as it goes.
            complete = false;
        }
    };
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads && size_t{i} * CHUNK < keys.size(); ++i) {
        try {
            workers.emplace_back(work, &arenas[i]);
        } catch (const std::system_error &) {
            break;  // this thread does the rest
        }
    }
    RegistryArena *own = active_arena;
    work(&arenas[0]);
    active_arena = own;
    for (std::thread &worker : workers) worker.join();
    for (RegistryArena &arena : arenas) arena_adopt(tree.arena, arena);
    return complete;
}
