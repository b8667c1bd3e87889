// Fuzz harness of the transaction log replay: an input is a primary file and up to two logs, replayed as a
// run replays a dirty hive's logs. The replay must never read or write outside the bytes it was given, and
// what it returns must be an image that libhivex can be handed: a whole base block with a right checksum
// and as many bytes of bins as it says. (What libhivex then makes of the bins is the hive harness's part.)
//
// Input: three parts separated by the four bytes "|LOG", the primary file first; seeds in
// corpus/hive_log are dirty hives with their logs, made by tools/hive_build/hive_dirty.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/hive/hive_recovery.h"

namespace {

const char SEPARATOR[] = "|LOG";

uint32_t le32(const std::string &bytes, size_t at) {
    uint32_t value;
    memcpy(&value, bytes.data() + at, 4);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        const size_t next = input.find(SEPARATOR, at);
        parts.push_back(input.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos || parts.size() == 3) break;
        at = next + 4;
    }
    std::string image = parts[0];
    std::vector<HiveLog> logs;
    for (size_t i = 1; i < parts.size(); ++i) logs.push_back(HiveLog{"NAME.LOG" + std::to_string(i), parts[i]});
    HiveRecovery recovery;
    std::string reason;
    if (!hive_recover(&image, logs, true, &recovery, &reason)) return 0;
    if (image.size() < HIVE_BASE_BLOCK_BYTES) abort();
    const auto *block = reinterpret_cast<const unsigned char *>(image.data());
    if (hive_base_block_checksum(block) != le32(image, HIVE_BASE_BLOCK_CHECKSUM_OFFSET)) abort();
    if (image.size() < HIVE_BASE_BLOCK_BYTES + static_cast<size_t>(le32(image, 40))) abort();
    return 0;
}
