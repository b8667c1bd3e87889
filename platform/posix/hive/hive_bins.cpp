// The opening check of a hive's bins in threads (see hive_bins.h).
#include "platform/posix/hive/hive_bins.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Decides whether a hive image is sound in three stages: the base block, then the chain of bin
// headers, then the cells inside each bin. The order matters, since each stage reads without
// checking again what the one before has proved: bin_end and the cell walk trust the sizes that
// list_bins accepted. For a large image the list of bins is cut into stretches that threads walk
// side by side. They only read the image and the list, and report through two atomic flags that
// are read once all have ended.
const size_t PAGE_BYTES = 4096;
const size_t SMALLEST_HIVE_BYTES = 2 * PAGE_BYTES;
const size_t MAJOR_VERSION_OFFSET = 0x14, ROOT_OFFSET_FIELD = 0x24, BINS_SIZE_OFFSET = 0x28;
const size_t CHECKSUM_OFFSET = 0x1FC;
const size_t BIN_HEADER_BYTES = 32;
const size_t BIN_OFFSET_FIELD = 4, BIN_SIZE_FIELD = 8;

uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool base_block_sound(const unsigned char *data, size_t size) {
    // The size test stands first so that no field is read from an image too short to hold it.
    if (size < SMALLEST_HIVE_BYTES || memcmp(data, "regf", 4) != 0 || le32(data + MAJOR_VERSION_OFFSET) != 1)
        return false;
    uint32_t sum = 0;
    // The checksum is the XOR of the 127 words before offset 0x1FC.
    for (size_t at = 0; at < CHECKSUM_OFFSET; at += 4) sum ^= le32(data + at);
    return sum == le32(data + CHECKSUM_OFFSET) && PAGE_BYTES + le32(data + BINS_SIZE_OFFSET) == size;
}

// The offsets of the bins, from the first page to the end of the image; false when a header is not sound.
bool list_bins(const unsigned char *data, size_t size, std::vector<size_t> *bins) {
    for (size_t at = PAGE_BYTES; at < size;) {
        if (size - at < BIN_HEADER_BYTES) return false;
        const unsigned char *header = data + at;
        const size_t bytes = le32(header + BIN_SIZE_FIELD);
        // The size is compared with what is left (size - at), so a huge stored size cannot wrap
        // around; refusing 32 bytes or less also keeps a size of 0 from looping for ever.
        if (memcmp(header, "hbin", 4) != 0 || PAGE_BYTES + le32(header + BIN_OFFSET_FIELD) != at ||
            bytes <= BIN_HEADER_BYTES || bytes % PAGE_BYTES != 0 || bytes > size - at)
            return false;
        bins->push_back(at);
        at += bytes;
    }
    return true;
}

size_t bin_end(const unsigned char *data, size_t bin) { return bin + le32(data + bin + BIN_SIZE_FIELD); }

// Walks the cells of the bin at `bin`; *root_seen is set when `root` starts one of them (which must then be
// a used key cell).
bool bin_cells_sound(const unsigned char *data, size_t bin, size_t root, bool *root_seen) {
    const size_t end = bin_end(data, bin);
    for (size_t cell = bin + BIN_HEADER_BYTES; cell < end;) {
        const int32_t field = static_cast<int32_t>(le32(data + cell));
        if (field == INT32_MIN) return false;
        // A negative field marks a used cell: 0xFFFFFFF0 is -16, a used cell of 16 bytes.
        const size_t bytes = static_cast<size_t>(field < 0 ? -static_cast<int64_t>(field) : field);
        if (bytes <= 4 || bytes % 4 != 0 || bytes > end - cell) return false;
        // A root offset that falls inside a cell never matches here, so root_seen stays false and
        // the image is refused.
        if (cell == root) {
            if (field > 0 || data[cell + 4] != 'n' || data[cell + 5] != 'k') return false;
            *root_seen = true;
        }
        cell += bytes;
    }
    return true;
}

bool stretch_sound(const unsigned char *data, const size_t *first, const size_t *last, size_t root,
                   bool *root_seen) {
    for (const size_t *bin = first; bin != last; ++bin) {
        if (!bin_cells_sound(data, *bin, root, root_seen)) return false;
    }
    return true;
}

// Cuts `bins` into `parts` stretches of about equal bytes: the index where each stretch begins, and the
// end.
std::vector<size_t> stretch_bounds(const unsigned char *data, const std::vector<size_t> &bins, size_t size,
                                   size_t parts) {
    // Four bins of 4096 bytes in two parts: share is 8193 and next 12289, which the third bin's
    // end (16384) passes first, giving bounds {0, 3, 4}. A bin is never split, so large bins can
    // give fewer stretches than parts.
    std::vector<size_t> bounds{0};
    const size_t share = (size - PAGE_BYTES) / parts + 1;
    size_t next = PAGE_BYTES + share;
    for (size_t i = 0; i < bins.size(); ++i) {
        if (bin_end(data, bins[i]) >= next && bounds.size() < parts) {
            bounds.push_back(i + 1);
            next = bin_end(data, bins[i]) + share;
        }
    }
    if (bounds.back() != bins.size()) bounds.push_back(bins.size());
    return bounds;
}

}  // namespace

size_t hive_load_bytes_per_thread = 16 << 20;

bool hive_bins_sound(const unsigned char *data, size_t size, unsigned threads) {
    if (!base_block_sound(data, size)) return false;
    std::vector<size_t> bins;
    bins.reserve((size - PAGE_BYTES) / PAGE_BYTES);
    if (!list_bins(data, size, &bins)) return false;
    const size_t root = PAGE_BYTES + le32(data + ROOT_OFFSET_FIELD);
    // With 16 MiB per thread, 40 MiB and 8 threads give 2 parts.
    const size_t parts = std::max<size_t>(1, std::min<size_t>(threads, size / std::max<size_t>(1, hive_load_bytes_per_thread)));
    if (parts == 1) {
        bool root_seen = false;
        return stretch_sound(data, bins.data(), bins.data() + bins.size(), root, &root_seen) && root_seen;
    }
    const std::vector<size_t> bounds = stretch_bounds(data, bins, size, parts);
    std::atomic<bool> sound{true};
    std::atomic<bool> root_seen{false};
    hive_run_parts(bounds.size() - 1, [&](size_t part) {
        // Each part has its own plain flag, because the walk writes it without synchronisation.
        bool seen = false;
        if (!stretch_sound(data, bins.data() + bounds[part], bins.data() + bounds[part + 1], root, &seen))
            sound = false;
        if (seen) root_seen = true;
    });
    return sound && root_seen;
}

void hive_run_parts(size_t parts, const std::function<void(size_t)> &part) {
    std::vector<std::thread> workers;
    workers.reserve(parts);
    for (size_t i = 1; i < parts; ++i) {
        try {
            workers.emplace_back(part, i);
        } catch (const std::system_error &) {
            part(i);
        }
    }
    // The calling thread takes part 0 itself, so `parts` must be at least 1.
    part(0);
    // The joins must come before the return: the callback may refer to the caller's locals, as the
    // one in hive_bins_sound does.
    for (std::thread &worker : workers) worker.join();
}
