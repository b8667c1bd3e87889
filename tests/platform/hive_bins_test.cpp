// The opening check of hive_bins.h held to libhivex's own: on hives that libhivex wrote, on each kind of
// damage that its opening looks for, and on many images damaged at random where that damage matters (base
// block fields, bin headers, cell sizes). Whatever the check calls sound, libhivex must open; a sound hive
// must be called sound; and the verdict must not depend on how many threads walked the cells.
#include <gtest/gtest.h>
#include <hivex.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/hive/hive_bins.h"
#include "platform/registry.h"
#include "tests/platform/platform_fixture.h"
#include "tools/hive_build/empty_hive.h"

namespace {

uint32_t get32(const std::string &bytes, size_t at) {
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data() + at);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void put32(std::string *bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Sets the base block's checksum to the one its fields give.
void reseal(std::string *bytes) {
    uint32_t sum = 0;
    for (size_t at = 0; at < 0x1FC; at += 4) sum ^= get32(*bytes, at);
    put32(bytes, 0x1FC, sum);
}

// A hive of a few hundred keys and values written by libhivex: many bins of one page, and one larger bin
// for a value of 20 KiB.
std::string written_hive() {
    static const std::string bytes = [] {
        const std::string path = make_scratch_folder() + "/bins.hive";
        write_file(path, empty_hive_bytes("SOFTWARE"));
        hive_h *hive = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
        EXPECT_NE(hive, nullptr);
        for (int k = 0; k < 300; ++k) {
            const hive_node_h node = hivex_node_add_child(hive, hivex_root(hive), ("key" + std::to_string(k)).c_str());
            std::string data(k == 7 ? 20000 : 16 + k % 200, static_cast<char>('a' + k % 26));
            const std::string name = "value" + std::to_string(k);
            hive_set_value value{const_cast<char *>(name.c_str()), hive_t_REG_BINARY, data.size(), &data[0]};
            EXPECT_EQ(hivex_node_set_value(hive, node, &value, 0), 0);
        }
        EXPECT_EQ(hivex_commit(hive, nullptr, 0), 0);
        hivex_close(hive);
        return read_file(path);
    }();
    return bytes;
}

// libhivex's verdict at opening, on the bytes as a file in memory.
bool libhivex_opens(const std::string &bytes) {
    const int memory = memfd_create("bins-test", MFD_CLOEXEC);
    EXPECT_GE(memory, 0);
    EXPECT_EQ(write(memory, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    hive_h *hive = hivex_open(("/proc/self/fd/" + std::to_string(memory)).c_str(), 0);
    close(memory);
    if (hive) hivex_close(hive);
    return hive != nullptr;
}

// The check's verdict, walked by one thread and in stretches of a page or two; both must agree.
bool check_sound(const std::string &bytes) {
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    const bool alone = hive_bins_sound(data, bytes.size(), 1);
    const size_t kept = hive_load_bytes_per_thread;
    hive_load_bytes_per_thread = 4096;
    const bool in_stretches = hive_bins_sound(data, bytes.size(), 7);
    hive_load_bytes_per_thread = kept;
    EXPECT_EQ(alone, in_stretches);
    return alone;
}

// The file offsets of the bins, and of every cell.
std::vector<size_t> bins_of(const std::string &bytes) {
    std::vector<size_t> bins;
    for (size_t at = 4096; at < bytes.size(); at += get32(bytes, at + 8)) bins.push_back(at);
    return bins;
}

std::vector<size_t> cells_of(const std::string &bytes) {
    std::vector<size_t> cells;
    for (size_t bin : bins_of(bytes)) {
        const size_t end = bin + get32(bytes, bin + 8);
        for (size_t at = bin + 32; at < end;) {
            cells.push_back(at);
            const int32_t field = static_cast<int32_t>(get32(bytes, at));
            at += static_cast<size_t>(field < 0 ? -static_cast<int64_t>(field) : field);
        }
    }
    return cells;
}

size_t root_of(const std::string &bytes) { return 4096 + get32(bytes, 0x24); }

TEST(HiveBins, AHiveThatLibhivexWroteIsSound) {
    const std::string hive = written_hive();
    ASSERT_GT(bins_of(hive).size(), 10u);
    EXPECT_TRUE(libhivex_opens(hive));
    EXPECT_TRUE(check_sound(hive));
    EXPECT_TRUE(check_sound(empty_hive_bytes("SYSTEM")));
}

// Each damage that libhivex's opening refuses, and forms it may take but that the check leaves to it.
TEST(HiveBins, EachDamageIsLeftToLibhivex) {
    const std::string hive = written_hive();
    const size_t second_bin = bins_of(hive)[1];
    const size_t first_cell = 4096 + 32;
    const size_t root = root_of(hive);
    struct Damage {
        const char *what;
        void (*apply)(std::string *bytes, size_t second_bin, size_t first_cell, size_t root);
    };
    const Damage damages[] = {
        {"no regf", [](std::string *b, size_t, size_t, size_t) { (*b)[0] = 'R'; }},
        {"major version 2", [](std::string *b, size_t, size_t, size_t) { put32(b, 0x14, 2), reseal(b); }},
        {"wrong checksum", [](std::string *b, size_t, size_t, size_t) { (*b)[0x1FC] ^= 1; }},
        {"bins size short of the file", [](std::string *b, size_t, size_t, size_t) {
             put32(b, 0x28, get32(*b, 0x28) - 4096), reseal(b); }},
        {"bins size past the file", [](std::string *b, size_t, size_t, size_t) {
             put32(b, 0x28, get32(*b, 0x28) + 4096), reseal(b); }},
        {"a last page of 8 bytes", [](std::string *b, size_t, size_t, size_t) {
             b->append(8, '\0'), put32(b, 0x28, get32(*b, 0x28) + 8), reseal(b); }},
        {"shorter than two pages", [](std::string *b, size_t, size_t, size_t) { b->resize(8191); }},
        {"cut inside a bin", [](std::string *b, size_t, size_t, size_t) {
             b->resize(b->size() - 2048), put32(b, 0x28, static_cast<uint32_t>(b->size() - 4096)), reseal(b); }},
        {"a page that is no bin", [](std::string *b, size_t bin, size_t, size_t) { (*b)[bin] = 'x'; }},
        {"a bin that names another offset", [](std::string *b, size_t bin, size_t, size_t) {
             put32(b, bin + 4, get32(*b, bin + 4) + 4096); }},
        {"a bin of an odd size", [](std::string *b, size_t bin, size_t, size_t) { put32(b, bin + 8, 4096 + 8); }},
        {"a bin of no size", [](std::string *b, size_t bin, size_t, size_t) { put32(b, bin + 8, 0); }},
        {"a cell of size 0", [](std::string *b, size_t, size_t cell, size_t) { put32(b, cell, 0); }},
        {"a cell of size 4", [](std::string *b, size_t, size_t cell, size_t) { put32(b, cell, static_cast<uint32_t>(-4)); }},
        {"a cell of a size not a multiple of 4", [](std::string *b, size_t, size_t cell, size_t) {
             put32(b, cell, get32(*b, cell) - 2); }},
        {"a cell size of the largest negative number", [](std::string *b, size_t, size_t cell, size_t) {
             put32(b, cell, 0x80000000u); }},
        {"a cell that runs over its bin", [](std::string *b, size_t, size_t cell, size_t) {
             put32(b, cell, static_cast<uint32_t>(-8192)); }},
        {"the root cell free", [](std::string *b, size_t, size_t, size_t root) {
             put32(b, root, static_cast<uint32_t>(-static_cast<int32_t>(get32(*b, root)))); }},
        {"the root cell no key", [](std::string *b, size_t, size_t, size_t root) { (*b)[root + 4] = 'v'; }},
        {"the root inside a cell", [](std::string *b, size_t, size_t, size_t) {
             put32(b, 0x24, get32(*b, 0x24) + 8), reseal(b); }},
        {"the root past the file", [](std::string *b, size_t, size_t, size_t) { put32(b, 0x24, 0x7FFFFFF0), reseal(b); }},
    };
    for (const Damage &damage : damages) {
        std::string bytes = hive;
        damage.apply(&bytes, second_bin, first_cell, root);
        EXPECT_FALSE(check_sound(bytes)) << damage.what;
    }
    // The refusals that libhivex certainly makes, so that the table above is about what it judges.
    std::string no_bin = hive;
    no_bin[second_bin] = 'x';
    EXPECT_FALSE(libhivex_opens(no_bin));
}

// Damage at random where it matters, with a fixed seed: what the check calls sound libhivex opens.
TEST(HiveBins, WhatTheCheckCallsSoundLibhivexOpens) {
    const std::string hive = written_hive();
    const std::vector<size_t> bins = bins_of(hive);
    const std::vector<size_t> cells = cells_of(hive);
    const uint32_t values[] = {0, 4, 6, 8, 0x10, 0x1000, 0x2000, 0x80000000u, 0xFFFFFFF8u, 0xFFFFFFFCu, 0xFFFFF000u};
    std::mt19937 random(20270103);
    size_t sound = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = hive;
        for (int change = 1 + static_cast<int>(random() % 3); change > 0; --change) {
            const uint32_t value = random() % 4 == 0 ? static_cast<uint32_t>(random()) : values[random() % 11];
            switch (random() % 5) {
            case 0: put32(&bytes, (random() % 0x80) * 4, value); break;                        // base block
            case 1: put32(&bytes, bins[random() % bins.size()] + 4 * (random() % 3), value); break;  // bin header
            case 2: put32(&bytes, cells[random() % cells.size()], value); break;                 // cell size
            case 3: bytes[cells[random() % cells.size()] + 4 + random() % 2] ^= 1 << (random() % 8); break;
            default: bytes.resize(random() % 2 ? bytes.size() + 4096 * (1 + random() % 3) : bytes.size() - 4096);
            }
        }
        if (random() % 2) reseal(&bytes);
        const bool opens = libhivex_opens(bytes);
        const bool called_sound = check_sound(bytes);
        if (called_sound) {
            ++sound;
            EXPECT_TRUE(opens) << "round " << round;
        }
        refused += !opens;
    }
    // Both verdicts must have come up often enough to mean something.
    EXPECT_GT(sound, 100u);
    EXPECT_GT(refused, 100u);
}

// A hive read into its copy in many stretches, by as many threads, and judged in as many: served as the
// hive read whole by one thread is, with nothing said.
TEST(HiveBins, AHiveReadInStretchesIsServedAsAWholeOne) {
    const std::string path = make_scratch_folder() + "/stretches.hive";
    write_file(path, written_hive());
    load_registry({"HKLM\\SOFTWARE=" + path});
    const std::string whole = dump_root(HKEY_LOCAL_MACHINE);
    ASSERT_NE(whole.find("value299"), std::string::npos);
    const size_t kept = hive_load_bytes_per_thread;
    hive_load_bytes_per_thread = 4096;
    ::testing::internal::CaptureStderr();
    load_registry({"HKLM\\SOFTWARE=" + path});
    const std::string in_stretches = dump_root(HKEY_LOCAL_MACHINE);
    hive_load_bytes_per_thread = kept;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(in_stretches, whole);
    EXPECT_EQ(registry_failed(), 0);
}

}  // namespace
