// Where the hives named in HIVEHOUND_REGISTRY are mounted.
//
// An entry is one of:
//   KEY=PATH    the hive at PATH mounted at KEY, a root or a key below one ("HKLM\SOFTWARE=/mnt/c/...");
//   HKCU=WHO    the profile (user name or SID) of a mounted Windows folder that HKEY_CURRENT_USER shows;
//   PATH        a hive, mounted where its header's file name says it belongs (SOFTWARE, SYSTEM, SAM,
//               SECURITY, COMPONENTS under HKLM; DEFAULT at HKU\.DEFAULT; NTUSER.DAT at HKCU; UsrClass.dat at
//               HKCU\Software\Classes); a folder holding Windows\System32\config, mounted as Windows mounts
//               it at boot; or anything else, which is a .reg file.
// A file's kind is told by its first bytes ("regf"), never by its name; file names in a Windows folder are
// compared without regard to case.
//
// The registry layer sees the stores opened here only as sources (tree/registry_source.h): this header needs
// nothing of libhivex.
#ifndef HIVEHOUND_PLATFORM_POSIX_HIVE_NAMING_H
#define HIVEHOUND_PLATFORM_POSIX_HIVE_NAMING_H

#include <memory>
#include <string>
#include <vector>

#include "platform/posix/tree/registry_source.h"

struct HiveMount {
    int root;                      // ROOT_* of registry_tree.h
    std::vector<std::string> key;  // below the root
    RegistrySource *store;         // one of the naming's stores
};

// A user profile that a mounted Windows folder holds.
struct HiveProfile {
    std::string sid;       // its name under HKEY_USERS: the SID, or the user name when `by_name`
    std::string user;      // the last part of its profile folder
    bool by_name = false;  // its SID is unknown (the folder's SOFTWARE has no ProfileList)
};

struct HiveNaming {
    std::vector<std::unique_ptr<RegistrySource>> stores;  // each a HiveStore (hive_store.h), each file once
    std::vector<HiveMount> mounts;
    std::vector<HiveProfile> profiles;  // of every Windows folder mounted, in naming order
    std::string current_user;           // from an HKCU=WHO entry; empty when none
    bool use_logs = true;               // replay the transaction logs of dirty hives (false: --no-logs)
};

enum HiveLocationKind {
    HIVE_LOCATION_REG_FILE,  // not a hive entry: a .reg file (or a path that does not exist)
    HIVE_LOCATION_MOUNTED,   // mounted (or a profile choice), recorded in the naming
    HIVE_LOCATION_FAILED,    // reported on standard error; nothing mounted
};

// Reads one entry of HIVEHOUND_REGISTRY and opens and records what it mounts.
HiveLocationKind hive_location_open(const std::string &entry, HiveNaming *naming);

// True when `path` is a Windows folder: a folder that holds Windows\System32\config (any case).
bool hive_is_windows_folder(const std::string &path);

// The name under HKEY_USERS (a SID, or a user name where SIDs are unknown) that HKEY_CURRENT_USER is to
// show: the chosen profile, or the only user profile; empty (with a note on standard error when there is a
// choice to make) otherwise.
std::string hive_current_user_sid(const HiveNaming &naming);

// Says on standard error that `path`, a folder that failed as a .reg file, is the config folder of a Windows
// installation, and which folder to name instead; says nothing for any other path.
void hive_note_config_folder(const std::string &path);

// Mounts each hive that is mounted below a link (HKLM\SYSTEM\CurrentControlSet\...) below the key the link
// names too, and the other way round, so that it shows under both names of that key. Call once every
// entry is read: a link may come from an entry after the mount below it.
void hive_mounts_through_links(HiveNaming *naming);

#endif
