// The handle pool: the four predefined roots are fixed numbers; every other handle is a small record of a
// pool, handed out by RegOpenKeyExA and given back by RegCloseKey; a handle is checked against the pool's
// chunks by its address, so that a stale or foreign handle is refused with ERROR_INVALID_HANDLE rather than
// followed. Keys are never removed once loading is over (only a seam reset removes them, and it closes every
// handle), so a handle's key pointer stays valid while the handle lives.
//
// Threads: each thread keeps up to THREAD_RECORDS_KEPT closed records of its own and trades them with the
// pool's shared list in batches of THREAD_RECORDS_MOVED, under the pool's lock. A walk opens and closes its
// keys in nested order, so a thread's own records serve it nearly always and the lock is rare. A record
// closed on another thread than it was opened on simply joins that thread's records.
//
// Cost: taking and giving back a record is a vector push or pop; checking a handle looks through the
// chunks, of which there are few (each is twice the size of the one before).
#include "platform/posix/registry_handles.h"

#include <algorithm>

namespace {

constexpr size_t THREAD_RECORDS_KEPT = 64;
constexpr size_t THREAD_RECORDS_MOVED = 32;

// This thread's closed records, of the pool's generation `generation`; given back when the thread ends.
struct ThreadRecords {
    HandlePool *pool = nullptr;
    uint64_t generation = 0;
    std::vector<registry_handle *> records;
    ~ThreadRecords() {
        if (pool == nullptr || records.empty()) return;
        std::lock_guard<std::mutex> hold(pool->lock);
        if (generation == pool->generation.load()) pool->closed.insert(pool->closed.end(), records.begin(), records.end());
    }
};

ThreadRecords &thread_records(HandlePool &pool) {
    thread_local ThreadRecords own;
    const uint64_t generation = pool.generation.load(std::memory_order_acquire);
    if (own.pool != &pool || own.generation != generation) {
        own.records.clear();  // of a pool that was reset: those records are gone
        own.pool = &pool;
        own.generation = generation;
    }
    return own;
}

// Moves up to THREAD_RECORDS_MOVED closed records to this thread, making a chunk when none is left.
void refill(HandlePool &pool, ThreadRecords &own) {
    std::lock_guard<std::mutex> hold(pool.lock);
    if (pool.closed.empty()) {
        const size_t index = pool.chunk_count.load();
        const size_t size = HANDLE_FIRST_CHUNK << index;
        registry_handle *chunk = new registry_handle[size];
        pool.closed.reserve(pool.closed.size() + size);
        for (size_t i = size; i-- > 0;) pool.closed.push_back(&chunk[i]);
        pool.chunks[index].store(chunk, std::memory_order_release);
        pool.chunk_count.store(index + 1, std::memory_order_release);
    }
    const size_t moved = std::min(THREAD_RECORDS_MOVED, pool.closed.size());
    own.records.insert(own.records.end(), pool.closed.end() - static_cast<std::ptrdiff_t>(moved), pool.closed.end());
    pool.closed.resize(pool.closed.size() - moved);
}

}  // namespace

ListedChild &listed_child() {
    thread_local ListedChild listed;
    return listed;
}

void close_all_handles(RegistryState &registry) {
    listed_child() = ListedChild();
    HandlePool &pool = registry.handles;
    std::lock_guard<std::mutex> hold(pool.lock);
    for (size_t i = 0; i < pool.chunk_count.load(); i++) {
        delete[] pool.chunks[i].load();
        pool.chunks[i].store(nullptr);
    }
    pool.chunk_count.store(0);
    pool.closed.clear();
    pool.generation.fetch_add(1);
}

registry_handle *take_handle(HandlePool &pool) {
    ThreadRecords &own = thread_records(pool);
    if (own.records.empty()) refill(pool, own);
    registry_handle *handle = own.records.back();
    own.records.pop_back();
    return handle;
}

void give_back_handle(HandlePool &pool, registry_handle *handle) {
    // Most views are of one tree key and never made their lists: those have nothing to free.
    KeyView &view = handle->view;
    view.layers.clear();
    if (view.children.capacity() > 0) std::vector<ViewChild>().swap(view.children);
    if (view.values.capacity() > 0) std::vector<ViewValue>().swap(view.values);
    view.children_ready = false;
    view.values_generation = 0;
    view.last_value = SIZE_MAX;
    view.depth = 0;
    handle->may_write = false;
    handle->open = false;
    ThreadRecords &own = thread_records(pool);
    own.records.push_back(handle);
    if (own.records.size() <= THREAD_RECORDS_KEPT) return;
    std::lock_guard<std::mutex> hold(pool.lock);
    pool.closed.insert(pool.closed.end(), own.records.begin(), own.records.begin() + THREAD_RECORDS_MOVED);
    own.records.erase(own.records.begin(), own.records.begin() + THREAD_RECORDS_MOVED);
}
