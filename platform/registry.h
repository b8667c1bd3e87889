// The registry interface that the walk and the front end call, on every platform.
//
// On Windows this is the system's own single-byte registry interface, taken from <windows.h> with nothing in
// between. Elsewhere the same names are declared here and served by our own layer (platform/posix/), which
// builds the registry from the sources named in the HIVEHOUND_REGISTRY environment variable. The callers see
// no difference: status 0 is success, every other status is a system error code that FormatMessageA can
// turn into text.
#ifndef HIVEHOUND_PLATFORM_REGISTRY_H
#define HIVEHOUND_PLATFORM_REGISTRY_H

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else

#include <cstdarg>

typedef uint32_t DWORD;
typedef int32_t LONG;
typedef unsigned char BYTE;
typedef DWORD REGSAM;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// A key handle: a predefined root or a key opened with RegOpenKeyExA. Opaque to callers.
struct registry_handle;
typedef registry_handle *HKEY;

#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003u)

// Status codes this layer returns; the values are the system's own.
#define ERROR_SUCCESS 0L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_WRITE_FAULT 29L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DISK_FULL 112L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_MORE_DATA 234L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_NO_UNICODE_TRANSLATION 1113L

// Value types. A value may hold any 32-bit type number; these are the ones the system names.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_RESOURCE_LIST 8
#define REG_FULL_RESOURCE_DESCRIPTOR 9
#define REG_RESOURCE_REQUIREMENTS_LIST 10
#define REG_QWORD 11

// Access rights.
#define KEY_READ 0x20019
#define KEY_ALL_ACCESS 0xF003F

#define FORMAT_MESSAGE_FROM_SYSTEM 0x1000

// Opens `subkey` below `parent`. KEY_ALL_ACCESS fails with ERROR_ACCESS_DENIED on a key whose source cannot
// be written; KEY_READ opens every key that exists. The handle is the caller's until RegCloseKey.
LONG RegOpenKeyExA(HKEY parent, const char *subkey, DWORD options, REGSAM access, HKEY *result);

// Subkey number `index`, in the order Windows gives: names sorted without regard to case.
// *name_size is the capacity in characters, terminator included, and becomes the name's length on success.
// ERROR_MORE_DATA: the name or class does not fit (nothing is copied, the sizes stay; the next index goes on);
// ERROR_NO_MORE_ITEMS: past the last subkey. Names and limits count UTF-8 bytes on POSIX.
// *last_write_time (when asked for) is the subkey's, as RegQueryInfoKeyA gives it for the subkey itself.
LONG RegEnumKeyExA(HKEY key, DWORD index, char *name, DWORD *name_size, DWORD *reserved, char *class_name,
                   DWORD *class_size, FILETIME *last_write_time);

// What is known of `key` itself; every out pointer may be null, and only those given are filled. Keys have
// no class here: the class is "" (ERROR_MORE_DATA when `class_name` has no room for its terminator) and
// the longest class 0. Counts and longest lengths (subkey names and value names in characters without the
// terminator, data in bytes) are those of the enumeration; the longest data costs a look at every value's
// data, so ask for it only when it is needed. No key has a security descriptor here: its size is 0.
// The last-write time is a FILETIME (100 ns steps since 1601-01-01 UTC). A hive stores one per key; a
// .reg file holds none, and its keys give 0, which no key of a real registry has. Where a key is seen
// through several layers (hives mounted over .reg keys), the time is that of the first layer that has one.
LONG RegQueryInfoKeyA(HKEY key, char *class_name, DWORD *class_size, DWORD *reserved, DWORD *subkey_count,
                      DWORD *longest_subkey_name, DWORD *longest_class, DWORD *value_count,
                      DWORD *longest_value_name, DWORD *longest_value_data, DWORD *security_descriptor_size,
                      FILETIME *last_write_time);

// Value number `index`, in stored order. *name_size as above; *data_size is the capacity in bytes and becomes
// the data's size. ERROR_MORE_DATA: the name does not fit (nothing is copied, *name_size stays), or the data
// do not fit (the name is copied, the data are not, and *data_size says how many bytes they need). Either
// way the next index goes on with the next value.
LONG RegEnumValueA(HKEY key, DWORD index, char *name, DWORD *name_size, DWORD *reserved, DWORD *type,
                   BYTE *data, DWORD *data_size);

// Replaces (or creates) value `name` of `key`. Needs a handle opened with KEY_ALL_ACCESS. Status 0: the
// change is accepted, and it is in its source file before RegFlushKey returns, or within about a second,
// unless that commit fails (see registry_change_ticket).
// A text (REG_SZ, REG_EXPAND_SZ) of one terminated string written over a text of the same type whose data go
// on after a zero byte replaces only the part before that byte; the rest is kept.
LONG RegSetValueExA(HKEY key, const char *name, DWORD reserved, DWORD type, const BYTE *data, DWORD size);

LONG RegCloseKey(HKEY key);

// Writes every change accepted so far (RegSetValueExA keeps them in memory for a moment, to write a file once
// for many changes) to its file. The caller asks for it before it waits for the user, so that nothing
// accepted is only in memory while the program may sit idle or be killed.
LONG RegFlushKey(HKEY key);

// Puts the message text for `message_id` into `buffer`; returns its length, or 0 (buffer untouched) when
// there is none. Only FORMAT_MESSAGE_FROM_SYSTEM is supported.
DWORD FormatMessageA(DWORD flags, const void *source, DWORD message_id, DWORD language_id, char *buffer,
                     DWORD size, va_list *arguments);

// Lowercases A to Z, and the capitals of Latin-1 Supplement, Latin Extended-A, Greek and Cyrillic in UTF-8,
// in place and returns `text`. A capital whose small letter has a UTF-8 length of its other than its own
// stays, and so does every other byte, so no length and no position changes.
char *CharLowerA(char *text);

#endif  // _WIN32

// The file that holds value `name` of the open key `key`, as the user named it, for output that says where a
// value lives; null where the platform does not say (always on Windows) or the value has no file.
#ifdef _WIN32
inline const char *registry_value_origin(HKEY, const char *) { return nullptr; }
#else
const char *registry_value_origin(HKEY key, const char *name);
#endif

// Nonzero once the registry layer has met a failure that it reported on standard error and that the run's
// exit status must show: a source that could not be loaded, a change that could not be committed to its
// file, or a hive file that another program changed while it was searched (which each call looks for, and
// says once). On Windows the system reports every failure through the status of the call, so this is
// always 0.
#ifdef _WIN32
inline int registry_failed() { return 0; }
#else
int registry_failed();
#endif

// Changes that wait to be committed. On POSIX a change that RegSetValueExA accepted may wait in memory for
// up to about a second before it is written to its file together with others, and that commit may still
// fail (a full disk, another program that changed the value meanwhile). Each such change has a ticket, a
// number that grows with every change accepted; a commit settles every ticket issued before it.
// registry_change_ticket: the ticket of the change that the last successful RegSetValueExA accepted, or 0
// when that change is in its file already (always on Windows, where RegSetValueExA writes at once).
// registry_settled_ticket: every ticket up to this one is settled. Cheap, and safe to ask at any time.
// registry_change_status: for a settled ticket, ERROR_SUCCESS when its change is in its file, else the
// status of the failure (reported on standard error when it happened).
#ifdef _WIN32
inline uint64_t registry_change_ticket() { return 0; }
inline uint64_t registry_settled_ticket() { return UINT64_MAX; }
inline LONG registry_change_status(uint64_t) { return ERROR_SUCCESS; }
#else
uint64_t registry_change_ticket();
uint64_t registry_settled_ticket();
LONG registry_change_status(uint64_t ticket);
#endif

// Who may read the files that hold the registry, for files made from their contents: the permission bits
// that every one of them grants (their modes ANDed), and the owner and the group that all of them share.
// Returns 0 when no file is known (nothing loaded, or a platform without such files: always on Windows).
struct RegistryFilesAccess {
    unsigned mode;      // permission bits, 0777 at most
    int common_owner;   // 1 when every file has `owner`
    int common_group;   // 1 when every file has `group`
    unsigned owner, group;
};
#ifdef _WIN32
inline int registry_files_access(RegistryFilesAccess *) { return 0; }
#else
int registry_files_access(RegistryFilesAccess *access);
#endif

// The files of the registry that a change could not be written into now, each with why, so that a replace
// run can name them before its first question; the changes meant for them then fail as they would anyway.
// `report` is called once for each such file, with the file as the user named it and the reason, a clause
// that follows it ("it is read-only ..."); both are valid during the call only. On Windows the system
// writes, and nothing is reported.
typedef void (*RegistryUnwritableReport)(const char *file, const char *reason, void *context);
#ifdef _WIN32
inline void registry_unwritable_sources(RegistryUnwritableReport, void *) {}
#else
void registry_unwritable_sources(RegistryUnwritableReport report, void *context);
#endif

// A run that is going to write says so before its walk: the sources may get ready for the first change
// meanwhile (a .reg file indexes where its values stand). Nothing on Windows, where the system writes.
#ifdef _WIN32
inline void registry_prepare_writes() {}
#else
void registry_prepare_writes();
#endif

#ifndef _WIN32
// Whether dirty hives are read with their transaction logs replayed (the default, as Windows loads them) or
// as their primary files are (0). Takes effect only before the first registry call.
void registry_use_transaction_logs(int use);

// The registry's sources, named in place of HIVEHOUND_REGISTRY (which is then not read): each of the `count`
// entries is what one entry of the variable names (a .reg file, a hive, KEY=PATH, HKCU=WHO, a Windows
// folder), taken whole, so a path may hold a ";". The texts are copied. Takes effect only before the first
// registry call.
void registry_name_sources(const char *const *sources, size_t count);

// Several machines in one run. registry_plan_machines sorts the sources that registry_name_sources named:
// when they name several machines (Windows folders, or folders whose subfolders are Windows folders, each
// subfolder a machine, in name order), each machine is a registry of its own, searched after the one before;
// otherwise every source builds one registry together, as the entries of HIVEHOUND_REGISTRY always do.
// Returns 1 and sets *count to the number of machines when they are searched apart, 0 (*count 1) for one
// registry, or -1 after a usage error on standard error: a file, KEY=PATH or HKCU=WHO among several machines,
// to which it would not belong. A subfolder that is no machine is reported on standard error and counts as a
// failure of the run (registry_failed). Call once, before the first registry call.
// registry_load_machine commits every accepted change, drops the registry that is loaded (keeping
// registry_failed's mark) and names machine `index`'s sources in its place; the next registry call loads
// them. Every handle open before it is invalid after it.
int registry_plan_machines(size_t *count);
void registry_load_machine(size_t index);
#endif

// The text that names the machine whose registry is searched, for output that says where its lines come
// from: on Windows the computer's name; elsewhere the machine's folder when several are searched apart, or
// else the sources that --registry named, joined by ";", or the value of HIVEHOUND_REGISTRY ("" when none).
#ifdef _WIN32
inline const char *registry_source_name() {
    static char name[MAX_COMPUTERNAME_LENGTH + 1];
    if (!name[0]) {
        DWORD size = sizeof name;
        if (!GetComputerNameA(name, &size)) name[0] = 0;
    }
    return name;
}
#else
const char *registry_source_name();
#endif

// Nonzero when the root key `outer` holds the root key `inner` as one of its subtrees, so that a search of
// `outer` already covers everything in `inner`. On Windows HKEY_LOCAL_MACHINE holds HKEY_CLASSES_ROOT (as
// its SOFTWARE\Classes) and HKEY_USERS holds HKEY_CURRENT_USER (as the current user's profile). Our own
// layer lays out .reg files the same way for the classes, but keeps HKEY_CURRENT_USER a root of its own,
// since a file does not say which profile under HKEY_USERS it belongs to: there only the first pair holds.
#ifdef _WIN32
inline int registry_root_holds(HKEY outer, HKEY inner) {
    return (outer == HKEY_LOCAL_MACHINE && inner == HKEY_CLASSES_ROOT) ||
           (outer == HKEY_USERS && inner == HKEY_CURRENT_USER);
}
#else
int registry_root_holds(HKEY outer, HKEY inner);
#endif

// Nonzero when every key of the registry has a last-write time, so that keys can be told apart by it. On
// POSIX, 0 when a .reg file is among the sources (a .reg file holds no times), with *timeless_source (when
// not null) set to the first of them as the user named it, valid while the registry stays loaded; a registry
// of hives alone, or none, holds times. On Windows every key has one, always.
#ifdef _WIN32
inline int registry_holds_times(const char **timeless_source) {
    if (timeless_source) *timeless_source = nullptr;
    return 1;
}
#else
int registry_holds_times(const char **timeless_source);
#endif

// How many threads may read the registry at once, for a walk that splits its work: 1 when the walk had
// better stay on one thread (a registry too small to gain from more), 0 when reads must come from one thread
// alone (storage that serves one reader at a time). Read calls only: a registry read in threads is not
// written meanwhile, unless the walk says so (registry_shared_reads_begin below), and each handle is used by
// one thread at a time. On Windows the registry serves every thread, and the answer is the processors this
// process may run on.
#ifdef _WIN32
inline unsigned registry_read_threads() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return 1;
    unsigned count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1) count++;
    return count > 0 ? count : 1;
}
#else
unsigned registry_read_threads();
#endif

// A key's entries for a walk, without a registry call's checks and copies for each: registry_key_entries
// takes an open key once (0 for a handle that is neither a root nor open), and registry_key_subkey and
// registry_key_value then give entry `index` exactly as RegEnumKeyExA and RegEnumValueA list it (the same
// entries in the same order, what their reading reports on standard error reported at the same step, and
// what RegSetValueExA changed meanwhile), but point into the registry's own memory instead of filling the
// caller's buffers: names zero-terminated, with their length in bytes, and data as they are served. What an
// entry points to is valid until the next call of either on this thread, while the key stays open and
// unchanged. Both give ERROR_NO_MORE_ITEMS past the last entry.
// registry_key_value gives a value's name and type, and reads its data only where `data_types` holds its
// type (bit `type`, bit 63 for every type from 63 on) and its name is shorter than `name_capacity` bytes:
// what RegEnumValueA gives when it is asked without the data first and then, for such a value, with them
// into a buffer of `data_capacity` bytes. data_read is 1 then, and the status ERROR_MORE_DATA when the
// data need more room (data_size says how much, `data` is null). Without data, data_size is 0.
// On Windows the registry is the system's, reached through its calls alone: registry_key_entries gives 0, and
// a walk enumerates with RegEnumKeyExA and RegEnumValueA.
struct RegistrySubkeyEntry {
    const char *name;
    DWORD name_length;
    FILETIME last_write_time;
};
struct RegistryValueEntry {
    const char *name;
    DWORD name_length;
    DWORD type;
    int data_read;
    const BYTE *data;
    DWORD data_size;
};
#ifdef _WIN32
struct RegistryKeyEntries {
    void *key;
};
inline int registry_key_entries(HKEY, RegistryKeyEntries *entries) {
    entries->key = nullptr;
    return 0;
}
inline LONG registry_key_subkey(const RegistryKeyEntries *, DWORD, RegistrySubkeyEntry *) { return ERROR_NO_MORE_ITEMS; }
inline LONG registry_key_value(const RegistryKeyEntries *, DWORD, uint64_t, DWORD, DWORD, RegistryValueEntry *) {
    return ERROR_NO_MORE_ITEMS;
}
#else
struct RegistryKeyEntries {
    registry_handle *key;
};
int registry_key_entries(HKEY key, RegistryKeyEntries *entries);
LONG registry_key_subkey(const RegistryKeyEntries *entries, DWORD index, RegistrySubkeyEntry *entry);
LONG registry_key_value(const RegistryKeyEntries *entries, DWORD index, uint64_t data_types, DWORD name_capacity,
                        DWORD data_capacity, RegistryValueEntry *entry);
#endif

// A walk in threads that writes while its threads read: the writing thread calls
// registry_shared_reads_begin with the number of reader threads before they start, and
// registry_shared_reads_end once they have ended; each reader thread calls registry_reader_thread(1) before
// its first call and registry_reader_thread(0) after its last. Meanwhile the readers' calls go on side by
// side, and every call of any other thread (a write, the commit of accepted changes) waits until no reader is
// inside one. A handle may then move from a reader to the writing thread, which uses and closes it. On
// Windows the registry is safe for that as it is.
#ifdef _WIN32
inline void registry_shared_reads_begin(unsigned) {}
inline void registry_shared_reads_end() {}
inline void registry_reader_thread(int) {}
#else
void registry_shared_reads_begin(unsigned readers);
void registry_shared_reads_end();
void registry_reader_thread(int reads);
#endif

// Lines for standard error that reading the registry finds (damage in a hive, a value that cannot be read)
// are printed as they are found, once each. A thread that reads for someone else (a worker of the walk in
// threads) sets a sink instead: each report comes to it as bytes, which the reader records and hands to
// registry_report_deliver on the thread that prints, where and when the walk on one thread would have met
// it; the delivery prints it, once each as before, and notes the failure. The sink is the calling thread's
// own; null prints at once again.
typedef void (*RegistryReportSink)(void *context, const char *report, size_t size);
#ifdef _WIN32
inline void registry_set_report_sink(RegistryReportSink, void *) {}
inline void registry_report_deliver(const char *, size_t) {}
#else
void registry_set_report_sink(RegistryReportSink sink, void *context);
void registry_report_deliver(const char *report, size_t size);
#endif

#endif
