// What the registry layer's tests share; see platform_fixture.h.
#include "tests/platform/platform_fixture.h"

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "format/root_names.h"
#include "format/text_encoding.h"
#include "platform/posix/registry_seam.h"
#include "search/run_output.h"
#include "search/search_run.h"

namespace {

// Gives the registry tests their files, a registry loaded from them and a plain-text dump to
// compare. A test writes .reg files into a scratch folder, passes their paths to load_registry,
// which hands them on through an environment variable, and then checks the files or the enumerated
// keys. Scratch folders are remembered in a list that a handler walks at exit to delete them.
// replace_in_roots runs a whole search inside the test process and counts file rewrites through a
// global hook, so two such runs must not overlap.
std::vector<std::string> &scratch_folders() {
    static std::vector<std::string> folders;
    return folders;
}

// Callback for nftw: a non-zero result from remove ends the walk of that folder.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// Runs at the test program's exit, not in forked children, which leave by _exit.
void remove_scratch_folders() {
    // FTW_DEPTH visits a folder after its contents, so remove finds it empty. FTW_PHYS keeps the
    // walk from following symbolic links out of the folder.
    for (const std::string &folder : scratch_folders()) nftw(folder.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Set only while replace_in_roots runs; count_rewrite follows it unchecked, so the hook must not
// outlive it.
std::map<std::string, int> *counted_rewrites = nullptr;

void count_rewrite(const std::string &path) { ++(*counted_rewrites)[path]; }

}  // namespace

std::string make_scratch_folder() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hivehound-platform-XXXXXX";
    // mkdtemp replaces the X's in place, so from here on pattern is the folder's real path.
    if (!mkdtemp(&pattern[0])) ADD_FAILURE() << "cannot make a scratch folder";
    // The call to scratch_folders builds the static list before atexit registers the handler. Exit
    // undoes these in reverse, so the handler still finds the list alive.
    if (scratch_folders().empty()) atexit(remove_scratch_folders);
    scratch_folders().push_back(pattern);
    return pattern;
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string command_output(const std::string &command) {
    std::string out;
    FILE *pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
    return out;
}

// The mark goes in as raw bytes ahead of the converted text: "A" gives FF FE 41 00.
std::string as_utf16_file(const std::string &utf8_text) { return "\xFF\xFE" + utf8_to_utf16le(utf8_text); }

void load_registry(const std::vector<std::string> &paths) {
    std::string list;
    // The separator precedes each path but the first, so {"a", "b"} gives "a;b".
    for (const std::string &path : paths) list += (list.empty() ? "" : ";") + path;
    setenv("HIVEHOUND_REGISTRY", list.c_str(), 1);
    registry_seam_load_environment();
}

namespace {

std::string show_data(DWORD type, const BYTE *data, DWORD size) {
    std::string out;
    char hex[4];
    const bool text = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
    for (DWORD i = 0; i < size; ++i) {
        // Zero bytes are spelled out so that a missing or doubled terminator shows in a
        // comparison: "ab" stored with its terminator reads ab\0.
        if (text && data[i] == 0) {
            out += "\\0";
        } else if (text) {
            out += static_cast<char>(data[i]);
        } else {
            snprintf(hex, sizeof hex, "%02x", data[i]);
            out += hex;
        }
    }
    return out;
}

// Writes the subkeys' lines, depth first, before the key's own values. The root's path is empty,
// so every key path below it starts with a backslash.
void dump_key(HKEY key, const std::string &path, std::string *out) {
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD name_size = sizeof name;
        if (RegEnumKeyExA(key, index, name, &name_size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY subkey;
        // A key that refuses to open is left out with all below it, and its siblings still follow.
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &subkey) != ERROR_SUCCESS) continue;
        dump_key(subkey, path + "\\" + name, out);
        RegCloseKey(subkey);
    }
    for (DWORD index = 0;; ++index) {
        char name[256];
        BYTE data[8192];
        // The calls overwrite both sizes with the lengths found, so each round must set them to
        // the full room again.
        DWORD name_size = sizeof name, data_size = sizeof data, type = 0;
        if (RegEnumValueA(key, index, name, &name_size, nullptr, &type, data, &data_size) != ERROR_SUCCESS) break;
        *out += path + " \"" + name + "\" " + std::to_string(type) + " " + show_data(type, data, data_size) + "\n";
    }
}

}  // namespace

std::string dump_root(HKEY root) {
    std::string out;
    dump_key(root, "", &out);
    return out;
}

std::vector<std::string> subkey_names(HKEY key) {
    std::vector<std::string> names;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.push_back(name);
    }
    return names;
}

std::string replace_in_roots(const std::vector<HKEY> &roots, const char *pattern, const char *replacement,
                             std::map<std::string, int> *rewrites) {
    std::vector<SearchRoot> walks;
    for (HKEY root : roots) walks.push_back(SearchRoot{root, root_name_of(root)->long_name, ""});
    SearchSettings settings = {};
    settings.pattern = regcompile(pattern);
    settings.search_data = 1;
    settings.replace_data = 1;
    settings.replacement = replacement;
    SearchState state = search_state_start(&settings);
    rewrites->clear();
    // The map has to be in place before the hook that counts into it.
    counted_rewrites = rewrites;
    commit_seam_after_replace = count_rewrite;
    commit_policy_set_interval_ms(60 * 1000);
    testing::internal::CaptureStdout();
    search_roots(walks.data(), static_cast<int>(walks.size()), &state);
    // Settling comes before the capture ends and the hook is removed, so that what it prints or
    // rewrites is still included.
    run_output_settle(&state);
    fflush(stdout);
    const std::string output = testing::internal::GetCapturedStdout();
    commit_policy_set_interval_ms(1000);
    commit_seam_after_replace = nullptr;
    counted_rewrites = nullptr;
    free(settings.pattern);
    // A non-fatal check, since gtest's ASSERT macros return without a value and do not compile in
    // a function that returns a string.
    EXPECT_EQ(state.failed, 0);
    return output;
}
