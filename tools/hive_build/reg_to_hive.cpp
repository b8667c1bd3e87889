// reg_to_hive: builds a hive file from .reg files, for test fixtures, the benchmark and the README example.
//
//   reg_to_hive [--root ROOT] [--name FILE-NAME] OUT.hive IN.reg...
//
// The .reg files are read through the registry layer itself, merged as a search would merge them; the keys
// and values below ROOT (HKLM, HKCU, HKU or HKCR, or a key below one such as HKLM\SOFTWARE; HKCU by default)
// go into a new hive at OUT.hive: an empty hive laid out by empty_hive.cpp, filled through libhivex. Text
// data (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are stored as UTF-16LE, as Windows stores them; the data of
// every other type number, REG_NONE and a program's own types included, as they are. FILE-NAME goes
// into the hive's header (e.g. "SOFTWARE" or "NTUSER.DAT"), which is what a bare path is mounted by.
// Exit status 0 on success, 1 with a message on standard error otherwise.
#include <hivex.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/hive/hive_store.h"
#include "platform/posix/text_encoding.h"
#include "platform/registry.h"
#include "tools/hive_build/empty_hive.h"

namespace {

const DWORD NAME_CAPACITY = 16384;
const DWORD DATA_CAPACITY = 1u << 24;

struct RootName {
    const char *name;
    HKEY root;
};
const RootName ROOTS[] = {
    {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}, {"HKCR", HKEY_CLASSES_ROOT},
    {"HKEY_CURRENT_USER", HKEY_CURRENT_USER}, {"HKCU", HKEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE}, {"HKLM", HKEY_LOCAL_MACHINE},
    {"HKEY_USERS", HKEY_USERS}, {"HKU", HKEY_USERS},
};

bool is_text_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

bool fail(const char *what, const std::string &detail) {
    fprintf(stderr, "reg_to_hive: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    return false;
}

// Copies the values and subkeys of `key` into `node`, depth first.
bool copy_key(HKEY key, hive_h *hive, hive_node_h node, std::vector<char> &name, std::vector<BYTE> &data) {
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
        const bool ok = copy_key(child, hive, child_node, name, data);
        RegCloseKey(child);
        if (!ok) return false;
    }
    return true;
}

bool open_root(const std::string &key_path, HKEY *key) {
    const size_t slash = key_path.find('\\');
    const std::string root_name = key_path.substr(0, slash);
    for (const RootName &root : ROOTS) {
        if (strcasecmp(root.name, root_name.c_str()) != 0) continue;
        if (slash == std::string::npos) {
            *key = root.root;
            return true;
        }
        return RegOpenKeyExA(root.root, key_path.c_str() + slash + 1, 0, KEY_READ, key) == ERROR_SUCCESS;
    }
    return false;
}

bool write_bytes(const std::string &path, const std::string &bytes) {
    FILE *file = fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
    std::string root = "HKCU", file_name = "NTUSER.DAT";
    int at = 1;
    for (; at + 1 < argc && argv[at][0] == '-' && argv[at][1] == '-'; at += 2) {
        if (strcmp(argv[at], "--root") == 0) root = argv[at + 1];
        else if (strcmp(argv[at], "--name") == 0) file_name = argv[at + 1];
        else break;
    }
    if (argc - at < 2) {
        fprintf(stderr, "usage: reg_to_hive [--root ROOT] [--name FILE-NAME] OUT.hive IN.reg...\n");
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
    bool ok = copy_key(key, hive, hivex_root(hive), name, data);
    if (ok && hivex_commit(hive, nullptr, 0) != 0) ok = fail("libhivex cannot write", out + ": " + strerror(errno));
    hivex_close(hive);
    return ok ? 0 : 1;
}
