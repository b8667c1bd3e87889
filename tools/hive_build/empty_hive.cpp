// The smallest hive file that libhivex opens and Windows loads: a base block, one bin holding the root key
// and the one security cell that every key of the hive refers to, and the rest of the bin free.
//
// libhivex cannot create a hive from nothing (it cannot write a base block), so the fixture tool lays this
// one out byte by byte and then fills it through libhivex. Layout (offsets of cells count from the first
// bin, which starts at 4096):
//   0x0000  base block: "regf", both sequence numbers 1, version 1.5, root cell at 0x20, bins 4096 bytes,
//           the hive's file name, and at 0x1FC the XOR of the 127 double words before it
//   0x1000  bin header: "hbin", offset 0, size 4096
//   0x1020  root key cell ("nk"): no subkeys, no values, security at 0x98, name "ROOT"
//   0x1098  security cell ("sk"): a list of itself alone, a self-relative descriptor giving
//           Administrators and SYSTEM full control, Everyone read, all inherited by subkeys
//   ...     one free cell to the end of the bin
#include "tools/hive_build/empty_hive.h"

#include <cstdint>
#include <cstring>

namespace {

const size_t BASE_BLOCK_BYTES = 4096;
const size_t BIN_BYTES = 4096;
const size_t BIN_HEADER_BYTES = 32;
const uint32_t ROOT_CELL = 0x20;
const uint32_t NO_CELL = 0xFFFFFFFFu;
const uint16_t KEY_HIVE_ENTRY_NO_DELETE_COMPRESSED_NAME = 0x0004 | 0x0008 | 0x0020;
const uint32_t KEY_ALL_ACCESS_MASK = 0xF003F;
const uint32_t KEY_READ_MASK = 0x20019;

void put16(std::string &bytes, size_t at, uint16_t v) {
    bytes[at] = static_cast<char>(v & 0xFF);
    bytes[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string &bytes, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string &bytes, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t get32(const std::string &bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// A SID S-1-<authority>-<subauthorities...> in its binary form.
std::string sid(uint8_t authority, std::initializer_list<uint32_t> subauthorities) {
    std::string out(8 + 4 * subauthorities.size(), '\0');
    out[0] = 1;
    out[1] = static_cast<char>(subauthorities.size());
    out[7] = static_cast<char>(authority);
    size_t at = 8;
    for (uint32_t part : subauthorities) {
        put32(out, at, part);
        at += 4;
    }
    return out;
}

std::string allow_ace(uint32_t mask, const std::string &who) {
    const uint8_t CONTAINER_INHERIT = 0x02;
    std::string ace(8, '\0');
    ace[0] = 0;  // ACCESS_ALLOWED_ACE_TYPE
    ace[1] = static_cast<char>(CONTAINER_INHERIT);
    put16(ace, 2, static_cast<uint16_t>(8 + who.size()));
    put32(ace, 4, mask);
    return ace + who;
}

std::string security_descriptor() {
    const std::string administrators = sid(5, {32, 544});
    const std::string system = sid(5, {18});
    const std::string everyone = sid(1, {0});
    const std::string aces = allow_ace(KEY_ALL_ACCESS_MASK, administrators) + allow_ace(KEY_ALL_ACCESS_MASK, system) +
                             allow_ace(KEY_READ_MASK, everyone);
    std::string acl(8, '\0');
    acl[0] = 2;  // ACL_REVISION
    put16(acl, 2, static_cast<uint16_t>(8 + aces.size()));
    put16(acl, 4, 3);
    acl += aces;

    std::string descriptor(20, '\0');
    descriptor[0] = 1;                   // revision
    put16(descriptor, 2, 0x8000 | 0x0004);  // self-relative, DACL present
    const uint32_t owner = 20;
    const uint32_t group = owner + static_cast<uint32_t>(administrators.size());
    const uint32_t dacl = group + static_cast<uint32_t>(system.size());
    put32(descriptor, 4, owner);
    put32(descriptor, 8, group);
    put32(descriptor, 12, 0);
    put32(descriptor, 16, dacl);
    return descriptor + administrators + system + acl;
}

size_t round_up_8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

}  // namespace

std::string empty_hive_bytes(const std::string &file_name) {
    std::string hive(BASE_BLOCK_BYTES + BIN_BYTES, '\0');
    const uint64_t TIMESTAMP = 133000000000000000ull;  // a fixed FILETIME (2022), so fixtures are reproducible

    memcpy(&hive[0], "regf", 4);
    put32(hive, 0x04, 1);
    put32(hive, 0x08, 1);
    put64(hive, 0x0C, TIMESTAMP);
    put32(hive, 0x14, 1);  // major version
    put32(hive, 0x18, 5);  // minor version
    put32(hive, 0x1C, 0);  // primary file
    put32(hive, 0x20, 1);  // direct memory load format
    put32(hive, 0x24, ROOT_CELL);
    put32(hive, 0x28, BIN_BYTES);
    put32(hive, 0x2C, 1);  // clustering factor
    for (size_t i = 0; i < file_name.size() && i < 31; ++i) put16(hive, 0x30 + 2 * i, static_cast<unsigned char>(file_name[i]));
    uint32_t checksum = 0;
    for (size_t at = 0; at < 0x1FC; at += 4) checksum ^= get32(hive, at);
    if (checksum == 0xFFFFFFFFu) checksum = 0xFFFFFFFEu;
    if (checksum == 0) checksum = 1;
    put32(hive, 0x1FC, checksum);

    const size_t bin = BASE_BLOCK_BYTES;
    memcpy(&hive[bin], "hbin", 4);
    put32(hive, bin + 4, 0);
    put32(hive, bin + 8, BIN_BYTES);
    put64(hive, bin + 0x14, TIMESTAMP);

    const std::string root_name = "ROOT";
    const size_t root_size = round_up_8(4 + 0x4C + root_name.size());
    const uint32_t security_cell = static_cast<uint32_t>(ROOT_CELL + root_size);
    const size_t nk = bin + ROOT_CELL;
    put32(hive, nk, static_cast<uint32_t>(-static_cast<int32_t>(root_size)));
    memcpy(&hive[nk + 4], "nk", 2);
    put16(hive, nk + 4 + 0x02, KEY_HIVE_ENTRY_NO_DELETE_COMPRESSED_NAME);
    put64(hive, nk + 4 + 0x04, TIMESTAMP);
    put32(hive, nk + 4 + 0x10, NO_CELL);  // parent: none
    put32(hive, nk + 4 + 0x1C, NO_CELL);  // subkey list
    put32(hive, nk + 4 + 0x20, NO_CELL);  // volatile subkey list
    put32(hive, nk + 4 + 0x28, NO_CELL);  // value list
    put32(hive, nk + 4 + 0x2C, security_cell);
    put32(hive, nk + 4 + 0x30, NO_CELL);  // class name
    put16(hive, nk + 4 + 0x48, static_cast<uint16_t>(root_name.size()));
    memcpy(&hive[nk + 4 + 0x4C], root_name.data(), root_name.size());

    const std::string descriptor = security_descriptor();
    const size_t sk_size = round_up_8(4 + 0x14 + descriptor.size());
    const size_t sk = bin + security_cell;
    put32(hive, sk, static_cast<uint32_t>(-static_cast<int32_t>(sk_size)));
    memcpy(&hive[sk + 4], "sk", 2);
    put32(hive, sk + 4 + 0x04, security_cell);  // next in the list: itself
    put32(hive, sk + 4 + 0x08, security_cell);  // previous: itself
    put32(hive, sk + 4 + 0x0C, 1);              // keys that use it
    put32(hive, sk + 4 + 0x10, static_cast<uint32_t>(descriptor.size()));
    memcpy(&hive[sk + 4 + 0x14], descriptor.data(), descriptor.size());

    const size_t free_cell = security_cell + sk_size;
    put32(hive, bin + free_cell, static_cast<uint32_t>(BIN_BYTES - free_cell));
    return hive;
}
