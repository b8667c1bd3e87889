// The handle pool: the four predefined roots are fixed numbers; every other handle is a small record of a
// pool, handed out by RegOpenKeyExA and given back by RegCloseKey; a handle is checked against the pool's
// chunks by its address, so that a stale or foreign handle is refused with ERROR_INVALID_HANDLE rather than
// followed. Keys are never removed once loading is over (only a seam reset removes them, and it closes every
// handle), so a handle's key pointer stays valid while the handle lives.
//
// Cost: taking and giving back a record is a vector push or pop; checking a handle looks through the
// chunks, of which there are few (each is twice the size of the one before).
#include "platform/posix/registry_handles.h"

namespace {

constexpr size_t FIRST_HANDLE_CHUNK = 64;

}  // namespace

void close_all_handles(RegistryState &registry) {
    registry.listed_parent = nullptr;
    registry.listed_child = nullptr;
    registry.handles = HandlePool();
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
