// The handle pool of the registry layer (registry_handles.cpp): HKEY values and the records behind them.
#ifndef HIVEHOUND_PLATFORM_POSIX_REGISTRY_HANDLES_H
#define HIVEHOUND_PLATFORM_POSIX_REGISTRY_HANDLES_H

#include "platform/posix/registry_state.h"

// Closes every handle of the pool (their records go); the roots stay.
void close_all_handles(RegistryState &registry);

// A closed record with an empty view (its layer list keeps its room), from a new chunk when none is left.
registry_handle *take_handle(HandlePool &pool);

// Closes the record; its view's lists go, but for the room of its layer list.
void give_back_handle(HandlePool &pool, registry_handle *handle);

bool is_root_handle(HKEY handle);

// The open pool record at `handle`'s address, or null.
registry_handle *find_open_handle(const HandlePool &pool, HKEY handle);

// The handle record behind `handle` (a root's own for a predefined root), or null for one that is neither
// a root nor open. Loads the registry at the first call.
registry_handle *resolve(HKEY handle);

#endif
