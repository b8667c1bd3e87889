// Fuzz harness of the log replay: an input is a primary file and two transaction logs, and hive_recover
// must hold its promises on any of them: a hive image with a whole base block, a right checksum and at least
// the bins its base block announces, or false with a reason; never a read or write outside the buffers.
//
// Input layout: byte 0 bit 0 = use the logs; bytes 1-4 and 5-8 the sizes (little-endian, cut to what is
// there) of the primary and of LOG1; LOG2 is the rest.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/posix/hive/hive_recovery.h"

namespace {

const size_t HEADER_BYTES = 9;

uint32_t le32(const unsigned char *at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

std::string take(const unsigned char *&data, size_t &size, size_t wanted) {
    const size_t n = wanted < size ? wanted : size;
    std::string part(reinterpret_cast<const char *>(data), n);
    data += n;
    size -= n;
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    if (size < HEADER_BYTES) return 0;
    const bool use_logs = data[0] & 1;
    const size_t primary_size = le32(data + 1), log1_size = le32(data + 5);
    data += HEADER_BYTES;
    size -= HEADER_BYTES;
    std::string image = take(data, size, primary_size);
    std::vector<HiveLog> logs;
    logs.push_back(HiveLog{"HIVE.LOG1", take(data, size, log1_size)});
    logs.push_back(HiveLog{"HIVE.LOG2", take(data, size, size)});

    HiveRecovery recovery;
    std::string reason;
    if (!hive_recover(&image, logs, use_logs, &recovery, &reason)) {
        if (reason.empty()) abort();
        return 0;
    }
    const unsigned char *block = reinterpret_cast<const unsigned char *>(image.data());
    if (image.size() < HIVE_BASE_BLOCK_BYTES) abort();
    if (le32(block + HIVE_BASE_BLOCK_CHECKSUM_OFFSET) != hive_base_block_checksum(block)) abort();
    if (image.size() < HIVE_BASE_BLOCK_BYTES + static_cast<uint64_t>(le32(block + 40))) abort();
    if (recovery.state == HIVE_RECOVERY_STOPPED && recovery.stop_reason.empty()) abort();
    if (!use_logs && !recovery.applied.empty()) abort();
    return 0;
}
