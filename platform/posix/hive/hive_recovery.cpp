// Placeholder until the replay lands: checks and mends the base block only.
#include "platform/posix/hive/hive_recovery.h"

#include <cstring>

uint32_t hive_base_block_checksum(const unsigned char *block) {
    uint32_t sum = 0;
    for (size_t at = 0; at < HIVE_BASE_BLOCK_CHECKSUM_OFFSET; at += 4)
        sum ^= static_cast<uint32_t>(block[at]) | static_cast<uint32_t>(block[at + 1]) << 8 |
               static_cast<uint32_t>(block[at + 2]) << 16 | static_cast<uint32_t>(block[at + 3]) << 24;
    if (sum == 0xFFFFFFFFu) sum = 0xFFFFFFFEu;
    if (sum == 0) sum = 1;
    return sum;
}

uint64_t hive_marvin32(const unsigned char *, size_t) { return 0; }

bool hive_recover(std::string *image, const std::vector<HiveLog> &, bool use_logs, HiveRecovery *recovery,
                  std::string *reason) {
    if (image->size() < HIVE_BASE_BLOCK_BYTES) {
        *reason = "cut short";
        return false;
    }
    auto *block = reinterpret_cast<unsigned char *>(&(*image)[0]);
    uint32_t seq1, seq2, sum;
    memcpy(&seq1, block + 4, 4);
    memcpy(&seq2, block + 8, 4);
    memcpy(&sum, block + 508, 4);
    const uint32_t computed = hive_base_block_checksum(block);
    recovery->state = seq1 != seq2 || sum != computed ? (use_logs ? HIVE_RECOVERY_NO_LOGS : HIVE_RECOVERY_LOGS_UNUSED)
                                                      : HIVE_RECOVERY_CLEAN;
    if (sum != computed) {
        recovery->mended = true;
        recovery->warnings.push_back("the base block's checksum is wrong");
        memcpy(block + 508, &computed, 4);
    }
    return true;
}
