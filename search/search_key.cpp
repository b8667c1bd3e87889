// The key tree walk: `SearchKey` visits every key below the one it is given, depth first, and hands each
// string value to `SearchValue`.
//
// One call serves one key in two phases. The subkey phase enumerates the subkeys by index, opens each (full
// access, else read access), walks it by a recursive call and closes it; the value phase then enumerates the
// key's own values by index. So within a key every line of its subtrees comes before the lines of its own
// values, and a root's own values come last in its listing.
//
// Each level keeps its buffers in its own frames: name and path (1,280 bytes) for the subkey phase, which
// holds them across the recursive call, and name and data (about 4.4 KB) for the value phase, which comes
// after it. Keeping the phases in separate frames that are not merged keeps the stack that the recursion
// holds per level small; the registry nests keys at most 512 deep. The heap is used only for a key path
// longer than the path buffer.
//
// An entry that does not fit its buffer (ERROR_MORE_DATA: a value with more than 4,096 bytes of data, a
// value name longer than 255 characters) is passed over alone and the enumeration goes on with the next
// index; every other nonzero status ends the phase, exactly like the end of the list. A subkey that cannot
// be opened at all is passed over with its subtree, silently.
#include <cstdlib>
#include <cstring>

#include "search/search.h"

namespace {

#if defined(__GNUC__)
#define NOT_INLINED __attribute__((noinline))
#elif defined(_MSC_VER)
#define NOT_INLINED __declspec(noinline)
#else
#define NOT_INLINED
#endif

// Capacities in characters or bytes, terminator included. 255 characters is the registry's longest key name.
constexpr DWORD NAME_CAPACITY_CHARS = 256;
constexpr size_t PATH_CAPACITY_BYTES = 1024;
// The data buffer has 4 bytes more than it offers, so that data stored without a terminator can be ended.
constexpr DWORD DATA_CAPACITY_BYTES = 4096;
constexpr size_t DATA_BUFFER_BYTES = 4100;

// Builds `parent` + "\" + `name` in `buffer` (PATH_CAPACITY_BYTES bytes) when it fits, else in a new heap
// block. Returns the path, or null when no memory could be had. The caller frees the result if it is not
// `buffer`.
char *path_join(char *buffer, const char *parent, const char *name) {
    size_t parent_length = strlen(parent);
    size_t name_length = strlen(name);
    size_t needed = parent_length + 1 + name_length + 1;
    char *path = buffer;
    if (needed > PATH_CAPACITY_BYTES) {
        path = static_cast<char *>(malloc(needed));
        if (path == nullptr) return nullptr;
    }
    memcpy(path, parent, parent_length);
    path[parent_length] = '\\';
    memcpy(path + parent_length + 1, name, name_length + 1);
    return path;
}

// Opens `name` below `key` for writing where allowed, else for reading. Returns 0 on success.
LONG open_subkey(HKEY key, const char *name, HKEY *subkey) {
    if (RegOpenKeyExA(key, name, 0, KEY_ALL_ACCESS, subkey) == ERROR_SUCCESS) return ERROR_SUCCESS;
    return RegOpenKeyExA(key, name, 0, KEY_READ, subkey);
}

NOT_INLINED int search_subkeys(HKEY key, SearchOptions *options, const char *path) {
    int count = 0;
    char name[NAME_CAPACITY_CHARS];
    char path_buffer[PATH_CAPACITY_BYTES];
    for (DWORD index = 0;; index++) {
        DWORD name_size = NAME_CAPACITY_CHARS;
        LONG status = RegEnumKeyExA(key, index, name, &name_size, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_MORE_DATA) continue;
        if (status != ERROR_SUCCESS) break;

        HKEY subkey;
        if (open_subkey(key, name, &subkey) != ERROR_SUCCESS) continue;
        char *subkey_path = path_join(path_buffer, path, name);
        if (subkey_path != nullptr) {
            count += SearchKey(subkey, options, subkey_path);
            if (subkey_path != path_buffer) free(subkey_path);
        }
        RegCloseKey(subkey);
    }
    return count;
}

NOT_INLINED int search_values(HKEY key, SearchOptions *options, const char *path) {
    int count = 0;
    char name[NAME_CAPACITY_CHARS];
    BYTE data[DATA_BUFFER_BYTES];
    for (DWORD index = 0;; index++) {
        DWORD name_size = NAME_CAPACITY_CHARS;
        DWORD data_size = DATA_CAPACITY_BYTES;
        DWORD type = REG_NONE;
        LONG status = RegEnumValueA(key, index, name, &name_size, nullptr, &type, data, &data_size);
        if (status == ERROR_MORE_DATA) continue;
        if (status != ERROR_SUCCESS) break;
        if (type != REG_SZ && type != REG_EXPAND_SZ) continue;

        // Text stored without its terminator arrives without one: end it at the reported size.
        data[data_size <= DATA_CAPACITY_BYTES ? data_size : DATA_CAPACITY_BYTES] = 0;
        if (SearchValue(key, name, reinterpret_cast<const char *>(data), type, options, path)) count++;
    }
    return count;
}

}  // namespace

int SearchKey(HKEY key, SearchOptions *options, const char *path) {
    int count = search_subkeys(key, options, path);
    return count + search_values(key, options, path);
}
