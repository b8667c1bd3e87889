// reg_to_hive: builds a hive file from .reg files, for test fixtures, the benchmark and the README example.
//
//   reg_to_hive [--root ROOT] [--name FILE-NAME] [--time TIME] [--key-time KEY=TIME]... OUT.hive IN.reg...
//
// The .reg files are read through the registry layer itself, merged as a search would merge them; the keys
// and values below ROOT (HKLM, HKCU, HKU or HKCR, or a key below one such as HKLM\SOFTWARE; HKCU by default)
// go into a new hive at OUT.hive: an empty hive laid out by empty_hive.cpp, filled through libhivex. Text
// data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are stored as UTF-16LE, as Windows stores them; the data of
// every other type number, REG_NONE and a program's own types included, as they are. FILE-NAME goes
// into the hive's header (e.g. "SOFTWARE" or "NTUSER.DAT"), which is what a bare path is mounted by.
// Key times: every key gets the empty hive's fixed time (libhivex gives a new key its parent's), or TIME
// (in the form of --since: 2024-05-01T12:00:00Z); --key-time gives the key KEY (below ROOT, "" for ROOT
// itself, in any case) a time of its own, and may be given for several keys.
// Exit status 0 on success, 1 with a message on standard error otherwise (2 for a bad command line).
#include <hivex.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "format/root_names.h"
#include "platform/posix/hive/hive_store.h"
#include "format/text_encoding.h"
#include "platform/registry.h"
#include "search/key_time.h"
#include "tools/hive_build/empty_hive.h"

namespace {

const DWORD NAME_CAPACITY = 16384;
const DWORD DATA_CAPACITY = 1u << 24;

bool is_text_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

bool fail(const char *what, const std::string &detail) {
    fprintf(stderr, "reg_to_hive: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    return false;
}

// The key times asked for, and the nodes that get them.
struct KeyTimes {
    uint64_t every_key = 0;  // 0: as libhivex leaves them
    std::vector<std::pair<std::string, uint64_t>> by_key;  // upper-cased path below the root, time
    std::vector<std::pair<hive_node_h, uint64_t>> stamps;
};

std::string upper(std::string text) {
    for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

void note_key_time(KeyTimes *times, hive_node_h node, const std::string &path) {
    uint64_t time = times->every_key;
    for (const auto &entry : times->by_key)
        if (entry.first == upper(path)) time = entry.second;
    if (time) times->stamps.emplace_back(node, time);
}

// libhivex has no call that sets a key's time, so the committed file is patched in place: a node handle is
// the offset of the key's nk cell in the file, and the time is the cell's eight bytes at offset 8 (after the
// cell's size, the "nk" signature and the flags), little-endian. No checksum covers the cells.
bool stamp_key_times(const std::string &path, const KeyTimes &times) {
    if (times.stamps.empty()) return true;
    FILE *file = fopen(path.c_str(), "r+b");
    if (!file) return fail("cannot write the key times", path + ": " + strerror(errno));
    bool ok = true;
    for (const auto &stamp : times.stamps) {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(stamp.second >> (8 * i));
        ok = ok && fseek(file, static_cast<long>(stamp.first) + 8, SEEK_SET) == 0 && fwrite(bytes, 1, 8, file) == 8;
    }
    if (fclose(file) != 0 || !ok) return fail("cannot write the key times", path + ": " + strerror(errno));
    return true;
}

// Copies the values and subkeys of `key` into `node`, depth first; `path` is the key's below the root.
bool copy_key(HKEY key, hive_h *hive, hive_node_h node, const std::string &path, KeyTimes *times,
              std::vector<char> &name, std::vector<BYTE> &data) {
    note_key_time(times, node, path);
    std::vector<std::string> names, datas;
    std::vector<hive_set_value> values;
    for (DWORD index = 0;; ++index) {
        DWORD name_size = NAME_CAPACITY, data_size = DATA_CAPACITY, type = 0;
        const LONG status = RegEnumValueA(key, index, name.data(), &name_size, nullptr, &type, data.data(), &data_size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return fail("a value does not fit", "");
        std::string bytes(reinterpret_cast<const char *>(data.data()), data_size);
        if (is_text_type(type)) bytes = utf8_to_utf16le(bytes);
        names.emplace_back(name.data(), name_size);
        datas.push_back(std::move(bytes));
        values.push_back(hive_set_value{nullptr, hive_t_REG_NONE, 0, nullptr});
        hive_type_set(&values.back().t, type);
    }
    for (size_t i = 0; i < values.size(); ++i) {
        values[i].key = &names[i][0];
        values[i].len = datas[i].size();
        values[i].value = &datas[i][0];
    }
    if (!values.empty() && hivex_node_set_values(hive, node, values.size(), values.data(), 0) != 0)
        return fail("libhivex cannot store the values", strerror(errno));
    for (DWORD index = 0;; ++index) {
        DWORD name_size = NAME_CAPACITY;
        const LONG status = RegEnumKeyExA(key, index, name.data(), &name_size, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) return fail("a key name does not fit", "");
        const std::string child_name(name.data(), name_size);
        HKEY child = nullptr;
        if (RegOpenKeyExA(key, child_name.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS)
            return fail("cannot open key", child_name);
        const hive_node_h child_node = hivex_node_add_child(hive, node, child_name.c_str());
        if (child_node == 0) return fail("libhivex cannot add key", child_name + ": " + strerror(errno));
        const bool ok = copy_key(child, hive, child_node, path.empty() ? child_name : path + "\\" + child_name,
                                 times, name, data);
        RegCloseKey(child);
        if (!ok) return false;
    }
    return true;
}

bool open_root(const std::string &key_path, HKEY *key) {
    const size_t slash = key_path.find('\\');
    const std::string root_name = key_path.substr(0, slash);
    if (const RootName *root = root_name_find(root_name)) {
        if (slash == std::string::npos) {
            *key = root->key;
            return true;
        }
        return RegOpenKeyExA(root->key, key_path.c_str() + slash + 1, 0, KEY_READ, key) == ERROR_SUCCESS;
    }
    return false;
}

bool write_bytes(const std::string &path, const std::string &bytes) {
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && ok;
}

const char USAGE[] =
    "usage: reg_to_hive [--root ROOT] [--name FILE-NAME] [--time TIME] [--key-time KEY=TIME]... OUT.hive IN.reg...\n";

bool parse_time(const std::string &text, uint64_t *time) {
    if (key_time_parse(text.c_str(), KEY_TIME_FIRST_TICK, time)) return true;
    return fail("not a time (YYYY-MM-DDTHH:MM:SSZ)", text);
}

}  // namespace

int main(int argc, char **argv) {
    std::string root = "HKCU", file_name = "NTUSER.DAT";
    KeyTimes times;
    int at = 1;
    for (; at + 1 < argc && argv[at][0] == '-' && argv[at][1] == '-'; at += 2) {
        const std::string value = argv[at + 1];
        if (strcmp(argv[at], "--root") == 0) {
            root = value;
        } else if (strcmp(argv[at], "--name") == 0) {
            file_name = value;
        } else if (strcmp(argv[at], "--time") == 0) {
            if (!parse_time(value, &times.every_key)) return 2;
        } else if (strcmp(argv[at], "--key-time") == 0) {
            const size_t equals = value.rfind('=');
            uint64_t time = 0;
            if (equals == std::string::npos) return fail("--key-time takes KEY=TIME", value), 2;
            if (!parse_time(value.substr(equals + 1), &time)) return 2;
            times.by_key.emplace_back(upper(value.substr(0, equals)), time);
        } else {
            fprintf(stderr, "reg_to_hive: unknown option %s\n%s", argv[at], USAGE);
            return 2;
        }
    }
    if (argc - at < 2) {
        fputs(USAGE, stderr);
        return 2;
    }
    const std::string out = argv[at++];
    std::string sources;
    for (; at < argc; ++at) sources += std::string(sources.empty() ? "" : ";") + argv[at];
    setenv("HIVEHOUND_REGISTRY", sources.c_str(), 1);

    HKEY key = nullptr;
    if (!open_root(root, &key)) return fail("no such key", root), 1;
    if (registry_failed()) return fail("the .reg files could not be read", ""), 1;
    if (!write_bytes(out, empty_hive_bytes(file_name))) return fail("cannot write", out + ": " + strerror(errno)), 1;
    hive_h *hive = hivex_open(out.c_str(), HIVEX_OPEN_WRITE);
    if (!hive) return fail("libhivex cannot open the empty hive", strerror(errno)), 1;
    std::vector<char> name(NAME_CAPACITY);
    std::vector<BYTE> data(DATA_CAPACITY);
    bool ok = copy_key(key, hive, hivex_root(hive), "", &times, name, data);
    if (ok && hivex_commit(hive, nullptr, 0) != 0) ok = fail("libhivex cannot write", out + ": " + strerror(errno));
    hivex_close(hive);
    return ok && stamp_key_times(out, times) ? 0 : 1;
}
