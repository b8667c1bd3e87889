// The handle pool of the registry layer (registry_handles.cpp): HKEY values and the records behind them.
#ifndef HIVEHOUND_PLATFORM_POSIX_REGISTRY_HANDLES_H
#define HIVEHOUND_PLATFORM_POSIX_REGISTRY_HANDLES_H

#include <cstddef>
#include <cstdint>

#include "platform/posix/registry_state.h"

// Closes every handle of the pool (their records go); the roots stay.
void close_all_handles(RegistryState &registry);

// A closed record with an empty view (its layer list keeps its room), from a new chunk when none is left.
registry_handle *take_handle(HandlePool &pool);

// Closes the record; its view's lists go, but for the room of its layer list.
void give_back_handle(HandlePool &pool, registry_handle *handle);

// The three below are inline: every registry call resolves its handle.

inline bool is_root_handle(HKEY handle) {
    const uintptr_t number = reinterpret_cast<uintptr_t>(handle);
    return number >= FIRST_ROOT_HANDLE && number < FIRST_ROOT_HANDLE + ROOT_COUNT;
}

// The open pool record at `handle`'s address, or null. Takes no lock: chunks are only ever added, each
// published after it was made.
inline registry_handle *find_open_handle(const HandlePool &pool, HKEY handle) {
    const uintptr_t address = reinterpret_cast<uintptr_t>(handle);
    for (size_t i = pool.chunk_count.load(std::memory_order_acquire); i-- > 0;) {
        registry_handle *chunk = pool.chunks[i].load(std::memory_order_acquire);
        const uintptr_t first = reinterpret_cast<uintptr_t>(chunk);
        if (address < first || address - first >= (HANDLE_FIRST_CHUNK << i) * sizeof(registry_handle)) continue;
        if ((address - first) % sizeof(registry_handle) != 0) return nullptr;
        registry_handle *record = &chunk[(address - first) / sizeof(registry_handle)];
        return record->open ? record : nullptr;
    }
    return nullptr;
}

// The handle record behind `handle` (a root's own for a predefined root), or null for one that is neither
// a root nor open. Loads the registry at the first call.
inline registry_handle *resolve(HKEY handle) {
    RegistryState &registry = loaded_state();
    if (is_root_handle(handle)) return &registry.roots[reinterpret_cast<uintptr_t>(handle) - FIRST_ROOT_HANDLE];
    return find_open_handle(registry.handles, handle);
}

#endif
