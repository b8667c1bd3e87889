// The steps of the key tree walk: `SearchKey` (search_key.cpp) visits every key below the one it is given,
// depth first, and hands each value of a selected type (the string types unless --types says otherwise) to
// `SearchValue`, and under --keys each subkey's name to `SearchKeyName` before its subtree.
//
// One call serves one key in two phases. The subkey phase enumerates the subkeys by index, opens each (full
// access, else read access), walks it by a recursive call and closes it; the value phase then enumerates the
// key's own values by index (each first without its data, to learn its type, and then, for a type that is
// searched, with them). So within a key every line of its subtrees comes before the lines of its own
// values, and a root's own values come last in its listing.
//
// Where the registry serves a key's entries (registry_key_entries: our own layer, on every storage), the walk
// takes them from there, one call per entry with the data of a selected type, in place of the enumeration
// calls and their checks; on Windows, where the registry is the system's, it calls RegEnumKeyExA and
// RegEnumValueA. Both ways give the same entries in the same order with the same statuses, and land in the
// same buffers (the pattern engine reads a text in aligned blocks, which may reach past its end, so it is
// handed the walk's own copy rather than the registry's memory); an entry that does not fit the fixed
// buffers is read again by the calls either way.
//
// Each level keeps its buffers in its own frames: name and path (1,280 bytes) for the subkey phase, which
// holds them across the recursive call, and name and data (about 4.4 KB) for the value phase, which comes
// after it. Keeping the phases in separate frames that are not merged keeps the stack that the recursion
// holds per level small; the registry nests keys at most 512 deep.
//
// The fixed buffers are the fast path. An entry that does not fit them (ERROR_MORE_DATA) is read again into
// heap blocks, freed as soon as the entry is done: a value's data in a block of the size that the
// registry reports, its name in 16,384 bytes and then 65,536 (value names have up to 16,383 characters, and
// the registry does not report their length); a subkey's name in 1,024 bytes (key names have up to 255
// characters). A key path longer than the path buffer is built in a heap block of its own. An entry that
// cannot be read even so is reported on standard error and marks the run failed; the walk goes on with the
// next index. Any other nonzero status ends the phase, exactly like the end of the list. A subkey that
// cannot be opened at all is passed over with its subtree, silently.
//
// Under --max-count both phases end once the run has its hits, as they end once the output failed. Under
// --list-keys a key whose own name matched is listed before its subtree, and its values' hits do not list it
// again: the walk tells its value phase so.
//
// In replace mode each step of either phase first writes out the output that waited for a commit that is
// now over (run_output.h), so that a long stretch without hits does not keep it back.
//
// The walk's steps are templates over a sink, which decides what becomes of what the walk finds: the serial
// walk's sink (search_key.cpp) searches and prints at once; the sink of a walk in threads
// (search/walk_parallel.cpp) records it, for the search to replay in walk order. A sink gives:
//   over()                           nonzero once nothing more is to be walked;
//   step()                           called before each entry of either phase;
//   key_name(path, name, written)    a subkey's name, before its subtree: the count of its hit;
//   list_keys()                      --list-keys: a subkey whose name matched is listed already;
//   enter_key(), leave_key(subkey)   around the walk of a subkey that opened; leave_key returns nonzero
//                                    when the sink keeps the subkey's handle, to close it later itself;
//   split_subkeys(key, path)         nonzero when the sink takes the key's subkeys over;
//   values_begin(key, listed)        before the key's values;
//   value(key, index, name, data, size, type, path)  a value of a selected type, entry `index` of the
//                                    key's values: the count of its hit;
//   selected_types()                 SearchState::selected_type_numbers;
//   error({pieces})                  a line for standard error, in pieces, about an entry passed over; the
//                                    run fails.
#ifndef HIVEHOUND_SEARCH_WALK_STEPS_H
#define HIVEHOUND_SEARCH_WALK_STEPS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "search/not_inlined.h"
#include "search/search.h"

namespace walk_steps {

// Capacities in characters or bytes, terminator included. 255 characters is the registry's longest key name.
constexpr DWORD NAME_CAPACITY_CHARS = 256;
constexpr size_t PATH_CAPACITY_BYTES = 1024;
// The data buffer has 4 bytes more than it offers, so that data stored without a terminator can be ended.
constexpr DWORD DATA_CAPACITY_BYTES = 4096;
constexpr size_t DATA_BUFFER_BYTES = 4100;

// For entries that do not fit the buffers above. A key name of 255 characters takes up to 1,020 bytes in a
// multibyte encoding; a value name of 16,383 characters up to 65,532.
constexpr DWORD LONG_KEY_NAME_CAPACITY_BYTES = 1024;
constexpr DWORD LONG_VALUE_NAME_CAPACITY_BYTES[] = {16384, 65536};
constexpr int LONG_VALUE_NAME_STEPS = 2;
// A value is read again at most this often: each attempt grows its data or its name block, and a value that
// another program keeps growing meanwhile must not hold the walk forever.
constexpr int LONG_VALUE_ATTEMPTS = 8;
// Larger blocks are not asked for: the size could not be computed safely with its terminator.
constexpr DWORD LONGEST_DATA_BYTES = 0x7FFFFFF0u;

// Builds `parent` + "\" + `name` in `buffer` (PATH_CAPACITY_BYTES bytes) when it fits, else in a new heap
// block. Returns the path, or null when no memory could be had. The caller frees the result if it is not
// `buffer`.
inline char *path_join(char *buffer, const char *parent, const char *name) {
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

// Says (through the sink, on standard error) that entry `index` of the key at `path` was passed over, and
// why; the run's exit status shows it.
template <class Sink> void report_unread_entry(const char *kind, DWORD index, const char *path, const char *reason, Sink &sink) {
    char number[24];
    snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(index));
    sink.error({"hivehound: ", kind, " ", number, " of ", path, "\\ is passed over: ", reason, "\n"});
}

template <class Sink> int walk_key(HKEY key, Sink &sink, const char *path, int listed);

// Opens `name` below `key` for writing where allowed, else for reading. Returns 0 on success.
inline LONG open_subkey(HKEY key, const char *name, HKEY *subkey) {
    if (RegOpenKeyExA(key, name, 0, KEY_ALL_ACCESS, subkey) == ERROR_SUCCESS) return ERROR_SUCCESS;
    return RegOpenKeyExA(key, name, 0, KEY_READ, subkey);
}

// Walks subkey `name` of `key`, if it opens, and returns its count. `written`: the subkey's last-write time.
template <class Sink>
int search_subkey(HKEY key, const char *name, const FILETIME *written, Sink &sink, const char *path,
                  char *path_buffer) {
    int count = sink.key_name(path, name, written);
    if (sink.over()) return count;
    HKEY subkey;
    if (open_subkey(key, name, &subkey) != ERROR_SUCCESS) return count;
    char *subkey_path = path_join(path_buffer, path, name);
    if (subkey_path != nullptr) {
        sink.enter_key();
        count += walk_key(subkey, sink, subkey_path, count > 0 && sink.list_keys());
        const int kept = sink.leave_key(subkey);
        if (subkey_path != path_buffer) free(subkey_path);
        if (kept) return count;
    } else {
        sink.error({"hivehound: the subkey ", name, " of ", path, "\\ is passed over: not enough memory\n"});
    }
    RegCloseKey(subkey);
    return count;
}

// Subkey `index`, whose name did not fit the fixed buffer: its name is read again into a heap block.
// Returns the status of that second enumeration; on success the subkey has been walked.
template <class Sink>
NOT_INLINED LONG search_long_named_subkey(HKEY key, DWORD index, Sink &sink, const char *path,
                                          char *path_buffer, int *count) {
    char *name = static_cast<char *>(malloc(LONG_KEY_NAME_CAPACITY_BYTES));
    if (name == nullptr) {
        report_unread_entry("subkey", index, path, "not enough memory", sink);
        return ERROR_SUCCESS;
    }
    DWORD name_size = LONG_KEY_NAME_CAPACITY_BYTES;
    FILETIME written = {0, 0};
    LONG status = RegEnumKeyExA(key, index, name, &name_size, nullptr, nullptr, nullptr, &written);
    if (status == ERROR_SUCCESS) {
        *count += search_subkey(key, name, &written, sink, path, path_buffer);
    } else if (status == ERROR_MORE_DATA) {
        report_unread_entry("subkey", index, path, "its name is longer than 1,023 bytes", sink);
        status = ERROR_SUCCESS;
    }
    free(name);
    return status;
}

// Subkeys [first, end) of `key`, from its entries where the registry serves them (`entries` not null), else
// by RegEnumKeyExA.
template <class Sink>
NOT_INLINED int search_subkeys_of(HKEY key, const RegistryKeyEntries *entries, Sink &sink, const char *path,
                                  DWORD first, DWORD end) {
    int count = 0;
    char name[NAME_CAPACITY_CHARS];
    char path_buffer[PATH_CAPACITY_BYTES];
    const bool served = entries != nullptr;
    for (DWORD index = first; index < end && !sink.over(); index++) {
        sink.step();
        LONG status;
        FILETIME written = {0, 0};  // for a key hit's time; the enumeration gives it at no cost
        if (served) {
            RegistrySubkeyEntry entry;
            status = registry_key_subkey(entries, index, &entry);
            if (status == ERROR_SUCCESS && entry.name_length >= NAME_CAPACITY_CHARS) status = ERROR_MORE_DATA;
            if (status == ERROR_SUCCESS) memcpy(name, entry.name, entry.name_length + 1);
            written = entry.last_write_time;
        } else {
            DWORD name_size = NAME_CAPACITY_CHARS;
            status = RegEnumKeyExA(key, index, name, &name_size, nullptr, nullptr, nullptr, &written);
        }
        if (status == ERROR_MORE_DATA) status = search_long_named_subkey(key, index, sink, path, path_buffer, &count);
        else if (status == ERROR_SUCCESS) count += search_subkey(key, name, &written, sink, path, path_buffer);
        if (status != ERROR_SUCCESS) break;
    }
    return count;
}

// The key's entries where the registry serves them, else null.
inline const RegistryKeyEntries *served_entries(HKEY key, RegistryKeyEntries *entries) {
    return registry_key_entries(key, entries) ? entries : nullptr;
}

template <class Sink> int search_subkeys(HKEY key, Sink &sink, const char *path, DWORD first, DWORD end) {
    RegistryKeyEntries entries;
    return search_subkeys_of(key, served_entries(key, &entries), sink, path, first, end);
}

// True when a value of type number `type` is searched: `selected` is SearchState::selected_type_numbers.
inline int type_selected(uint64_t selected, DWORD type) { return (selected >> (type < 63 ? type : 63)) & 1; }

// Hands value `index` that the enumeration gave to SearchValue, its data ended at the reported size (text
// stored without its terminator arrives without one). `data` has room for `capacity` + 1 bytes.
template <class Sink>
int search_read_value(HKEY key, DWORD index, const char *name, BYTE *data, DWORD data_size, DWORD capacity,
                      DWORD type, Sink &sink, const char *path) {
    if (data_size > capacity) data_size = capacity;
    data[data_size] = 0;
    return sink.value(key, index, name, data, data_size, type, path);
}

// Value `index`, which did not fit the fixed buffers, read again into blocks that grow as the registry
// reports: the data to the size it says they need, else the name, which the registry cannot size, in
// steps. `data_size` is the size that the first enumeration reported. Returns 1 when the value matched.
template <class Sink>
NOT_INLINED int search_long_value(HKEY key, DWORD index, DWORD data_size, uint64_t selected, Sink &sink,
                                  const char *path) {
    char fixed_name[NAME_CAPACITY_CHARS];
    BYTE fixed_data[DATA_BUFFER_BYTES];
    char *name = fixed_name;
    BYTE *data = fixed_data;
    DWORD name_capacity = NAME_CAPACITY_CHARS;
    DWORD data_capacity = DATA_CAPACITY_BYTES;
    int name_step = 0;
    DWORD type = REG_NONE;
    LONG status = ERROR_MORE_DATA;
    const char *reason = "it kept changing while it was read";
    for (int attempt = 0; status == ERROR_MORE_DATA && attempt < LONG_VALUE_ATTEMPTS; attempt++) {
        if (data_size > data_capacity) {
            if (data_size > LONGEST_DATA_BYTES) {
                reason = "its data are too large";
                break;
            }
            if (data != fixed_data) free(data);
            data_capacity = data_size;
            data = static_cast<BYTE *>(malloc(static_cast<size_t>(data_capacity) + 1));
        } else if (name_step < LONG_VALUE_NAME_STEPS) {
            if (name != fixed_name) free(name);
            name_capacity = LONG_VALUE_NAME_CAPACITY_BYTES[name_step++];
            name = static_cast<char *>(malloc(name_capacity));
        } else {
            reason = "its name is longer than 65,535 bytes";
            break;
        }
        if (name == nullptr || data == nullptr) {
            status = ERROR_NOT_ENOUGH_MEMORY;
            reason = "not enough memory";
            break;
        }
        DWORD name_size = name_capacity;
        data_size = data_capacity;
        type = REG_NONE;
        status = RegEnumValueA(key, index, name, &name_size, nullptr, &type, data, &data_size);
    }
    int hit = 0;
    if (status == ERROR_SUCCESS) {
        if (type_selected(selected, type))
            hit = search_read_value(key, index, name, data, data_size, data_capacity, type, sink, path);
    } else if (status != ERROR_NO_MORE_ITEMS) {
        // ERROR_NO_MORE_ITEMS: the value went away meanwhile, as if the enumeration had not reached it.
        report_unread_entry("value", index, path, reason, sink);
    }
    if (name != fixed_name) free(name);
    if (data != fixed_data) free(data);
    return hit;
}

// On Windows every registry call is a trip into the system (under Wine, to another process), which costs
// more than the data it brings: one call with the data beats two. Our own layer answers from memory, where
// asking for the type first spares decoding the data of values that are never searched.
#ifdef _WIN32
constexpr bool ASK_TYPE_BEFORE_DATA = false;
#else
constexpr bool ASK_TYPE_BEFORE_DATA = true;
#endif

template <class Sink>
NOT_INLINED int search_values(HKEY key, const RegistryKeyEntries *entries, Sink &sink, const char *path, int listed) {
    int count = 0;
    sink.values_begin(key, listed);
    const uint64_t selected = sink.selected_types();
    char name[NAME_CAPACITY_CHARS];
    BYTE data[DATA_BUFFER_BYTES];
    const bool served = entries != nullptr;
    for (DWORD index = 0; !sink.over(); index++) {
        sink.step();
        DWORD name_size = NAME_CAPACITY_CHARS;
        DWORD data_size = DATA_CAPACITY_BYTES;
        DWORD type = REG_NONE;
        DWORD selected_type = UINT32_MAX;  // a type found selected already; no type number is UINT32_MAX
        LONG status;
        if (served) {
            // As the two calls below, by the key's entries.
            RegistryValueEntry entry;
            status = registry_key_value(entries, index, selected, NAME_CAPACITY_CHARS, DATA_CAPACITY_BYTES, &entry);
            if (status == ERROR_SUCCESS && !entry.data_read) {
                if (entry.name_length < NAME_CAPACITY_CHARS) continue;  // of a type not searched
                status = ERROR_MORE_DATA;
            } else if (status == ERROR_SUCCESS && entry.name_length >= NAME_CAPACITY_CHARS) {
                status = ERROR_MORE_DATA;
            }
            if (status != ERROR_NO_MORE_ITEMS) type = entry.type;
            data_size = entry.data_size;
            if (status == ERROR_SUCCESS) {
                memcpy(name, entry.name, entry.name_length + 1);
                if (data_size > 0) memcpy(data, entry.data, data_size);
            }
        } else if (ASK_TYPE_BEFORE_DATA) {
            // The type first, without the data: values of other types are never searched, and a registry that
            // keeps data in a form of their own (hex lists of an export) need not decode them.
            status = RegEnumValueA(key, index, name, &name_size, nullptr, &type, nullptr, nullptr);
            if (status == ERROR_SUCCESS) {
                if (!type_selected(selected, type)) continue;
                selected_type = type;
                name_size = NAME_CAPACITY_CHARS;
                type = REG_NONE;
                status = RegEnumValueA(key, index, name, &name_size, nullptr, &type, data, &data_size);
            } else if (status == ERROR_MORE_DATA) {
                data_size = 0;  // the name does not fit; search_long_value grows its block and asks for the data
            }
        } else {
            status = RegEnumValueA(key, index, name, &name_size, nullptr, &type, data, &data_size);
        }
        if (status == ERROR_MORE_DATA) {
            // The type comes with ERROR_MORE_DATA; values of other types are never searched, so are not read.
            if (type == REG_NONE || type_selected(selected, type))
                count += search_long_value(key, index, data_size, selected, sink, path);
            continue;
        }
        if (status != ERROR_SUCCESS) break;
        if (type != selected_type && !type_selected(selected, type)) continue;
        count += search_read_value(key, index, name, data, data_size, DATA_CAPACITY_BYTES, type, sink, path);
    }
    return count;
}

// SearchKey, told whether the key has been listed already (under --list-keys, by its name's hit). A sink
// may take the key's subkeys over (split_subkeys), to walk them elsewhere.
template <class Sink> int walk_key(HKEY key, Sink &sink, const char *path, int listed) {
    RegistryKeyEntries entries;
    const RegistryKeyEntries *served = served_entries(key, &entries);
    int count = sink.split_subkeys(key, path) ? 0 : search_subkeys_of(key, served, sink, path, 0, UINT32_MAX);
    return count + search_values(key, served, sink, path, listed);
}

}  // namespace walk_steps

#endif
