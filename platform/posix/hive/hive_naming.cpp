// Reading the hive entries of HIVEHOUND_REGISTRY (see hive_naming.h) and opening what they mount.
//
// A Windows folder mounts what Windows mounts at boot: each hive file of Windows\System32\config without a
// dot in its name (SOFTWARE, SYSTEM, SAM, SECURITY, COMPONENTS, DRIVERS...; not BCD-Template, which Windows
// does not mount, nor the .LOG1 and .sav files beside them) under HKLM, DEFAULT at HKU\.DEFAULT, and each
// profile that SOFTWARE's ProfileList names and whose NTUSER.DAT exists at HKU\<SID>, with its UsrClass.dat
// at HKU\<SID>_Classes and, as Windows links it, at HKU\<SID>\Software\Classes. Without a ProfileList the
// folders of Users are mounted so by user name. A SYSTEM hive mounted at HKLM\SYSTEM gets the link
// CurrentControlSet that Windows makes at boot (see HiveStore::add_root_link).
#include "platform/posix/hive/hive_naming.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/posix/hive/hive_store.h"
#include "platform/posix/tree/registry_source.h"
#include "platform/posix/tree/registry_tree.h"

namespace {

// A store of the naming, or a mount's: every one is a HiveStore, opened by open_store below.
HiveStore *as_store(RegistrySource *source) { return static_cast<HiveStore *>(source); }

// Where a hive goes when the user gives its path without a key: the row is picked by the file name
// in the hive's own header, not by the name of the file on disk.
struct Placement {
    const char *file_name;  // upper case
    int root;
    std::vector<std::string> key;
};

// The comparison is exact, so file_name must already be in upper case to match a row. The result
// refers to the static table and stays valid for the whole run, but it means something only when
// *found is true.
const Placement &placement_for(const std::string &file_name, bool *found) {
    static const Placement PLACEMENTS[] = {
        {"SOFTWARE", ROOT_LOCAL_MACHINE, {"SOFTWARE"}},   {"SYSTEM", ROOT_LOCAL_MACHINE, {"SYSTEM"}},
        {"SAM", ROOT_LOCAL_MACHINE, {"SAM"}},             {"SECURITY", ROOT_LOCAL_MACHINE, {"SECURITY"}},
        {"COMPONENTS", ROOT_LOCAL_MACHINE, {"COMPONENTS"}}, {"DEFAULT", ROOT_USERS, {".DEFAULT"}},
        {"NTUSER.DAT", ROOT_CURRENT_USER, {}},            {"USRCLASS.DAT", ROOT_CURRENT_USER, {"Software", "Classes"}},
    };
    for (const Placement &placement : PLACEMENTS) {
        if (file_name == placement.file_name) {
            *found = true;
            return placement;
        }
    }
    *found = false;
    // A reference must bind to something; callers test *found before they use this row.
    return PLACEMENTS[0];
}

// Splits at backslashes and drops empty parts, so doubled or trailing backslashes do no harm:
// "HKLM\SOFTWARE\" gives "HKLM" and "SOFTWARE".
std::vector<std::string> split_key(const std::string &text) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= text.size()) {
        // Without a further backslash find returns npos, which min turns into the end of the text;
        // at then becomes size + 1 and ends the loop.
        const size_t end = std::min(text.find('\\', at), text.size());
        if (end > at) parts.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// "HKLM\SOFTWARE" -> root and parts; false when it does not begin with a root's name.
bool parse_key(const std::string &text, int *root, std::vector<std::string> *key) {
    std::vector<std::string> parts = split_key(text);
    if (parts.empty() || text[0] == '\\') return false;
    const RootName *named = root_name_find(parts[0]);
    if (!named) return false;
    *root = tree_root_of(*named);
    key->assign(parts.begin() + 1, parts.end());
    return true;
}

bool is_folder(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Only a regular file is opened: a pipe or a device without a writer would block the open for ever.
bool begins_with_regf(const std::string &path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    // O_NONBLOCK keeps the open from waiting if the path has come to name a pipe since the stat
    // above.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    char head[4];
    // A file shorter than four bytes gives a short read and so is not taken for a hive.
    const bool hive = read(fd, head, 4) == 4 && memcmp(head, "regf", 4) == 0;
    close(fd);
    return hive;
}

// The entry of `folder` named `name` without regard to case, as a path; empty when there is none.
std::string find_entry(const std::string &folder, const std::string &name) {
    DIR *dir = opendir(folder.c_str());
    if (!dir) return std::string();
    std::string found;
    while (const dirent *entry = readdir(dir)) {
        // Where the folder holds names that differ only in case, the first one readdir returns
        // wins.
        if (strcasecmp(entry->d_name, name.c_str()) == 0) {
            found = folder + "/" + entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Follows "a\b\c" (or "a/b/c") below `folder`, each part without regard to case.
std::string find_path(const std::string &folder, const std::string &relative) {
    std::string at = folder;
    std::string part;
    // Runs one step past the last character so that the final part, which no separator follows, is
    // looked up by the same branch as the others.
    for (size_t i = 0; i <= relative.size(); ++i) {
        if (i == relative.size() || relative[i] == '\\' || relative[i] == '/') {
            // Leading and doubled separators give empty parts, which are skipped; an empty
            // relative path therefore yields the folder itself. A part that is not found ends the
            // walk with an empty result.
            if (!part.empty()) {
                at = find_entry(at, part);
                if (at.empty()) return at;
            }
            part.clear();
        } else {
            part += relative[i];
        }
    }
    return at;
}

// The store already open on the file at `path` (the same device and inode, under whatever name), or null.
HiveStore *store_of_same_file(const std::string &path, const HiveNaming &naming) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return nullptr;
    for (const std::unique_ptr<RegistrySource> &source : naming.stores) {
        HiveStore *store = as_store(source.get());
        if (store->file().device == info.st_dev && store->file().inode == info.st_ino) return store;
    }
    return nullptr;
}

// Opens the hive at `path`, or finds it open: a file named twice (or by two names) is read once, into one
// store that each naming mounts, so that a change through one place is the change seen at the other and
// no commit takes the other's change for another program's. *again tells which.
HiveStore *open_store(const std::string &path, HiveNaming *naming, bool *again = nullptr) {
    if (again) *again = false;
    if (HiveStore *open = store_of_same_file(path, *naming)) {
        fprintf(stderr, "hivehound: hive %s is named more than once (also as %s); it is read once and mounted at "
                        "each place it is named\n", path.c_str(), open->path().c_str());
        if (again) *again = true;
        return open;
    }
    std::string reason;
    std::unique_ptr<HiveStore> store = HiveStore::open(path, naming->use_logs, &reason);
    if (!store) {
        fprintf(stderr, "hivehound: cannot mount hive %s: %s\n", path.c_str(), reason.c_str());
        registry_note_failure();
        return nullptr;
    }
    for (const std::string &note : store->notes()) fprintf(stderr, "hivehound: %s: %s\n", path.c_str(), note.c_str());
    if (store->lost_part()) registry_note_failure();
    HiveStore *opened = store.get();
    naming->stores.push_back(std::move(store));
    return opened;
}

// The number that SYSTEM\Select\Current holds; false when it holds no REG_DWORD.
bool current_control_set_number(const HiveStore &store, uint32_t *number) {
    const hive_node_h select = store.find_child(store.root(), "Select");
    HiveValue current;
    if (!select || !store.lookup(select, "Current", &current) || current.type != REG_DWORD || current.data.size() != 4)
        return false;
    *number = 0;
    for (int i = 3; i >= 0; --i) *number = *number << 8 | static_cast<unsigned char>(current.data[i]);
    return true;
}

// Windows makes HKLM\SYSTEM\CurrentControlSet at boot as a link to the control set that Select\Current
// names; the file itself holds no such key. Without that value or that control set, there is no link.
void link_current_control_set(HiveStore *store) {
    uint32_t number = 0;
    if (!current_control_set_number(*store, &number)) return;
    char name[32];
    snprintf(name, sizeof name, "ControlSet%03u", static_cast<unsigned>(number));
    if (const hive_node_h control_set = store->find_child(store->root(), name))
        store->add_root_link("CurrentControlSet", control_set);
}

bool same_place(const HiveMount &mount, int root, const std::vector<std::string> &key) {
    if (mount.root != root || mount.key.size() != key.size()) return false;
    for (size_t i = 0; i < key.size(); ++i) {
        if (strcasecmp(mount.key[i].c_str(), key[i].c_str()) != 0) return false;
    }
    return true;
}

// A store mounted at a place already (its file named twice for one place) is not mounted there again.
void mount(HiveNaming *naming, HiveStore *store, int root, std::vector<std::string> key) {
    for (const HiveMount &mounted : naming->mounts) {
        if (mounted.store == store && same_place(mounted, root, key)) return;
    }
    if (root == ROOT_LOCAL_MACHINE && key.size() == 1 && strcasecmp(key[0].c_str(), "SYSTEM") == 0)
        link_current_control_set(store);
    naming->mounts.push_back(HiveMount{root, std::move(key), store});
}

// A string value of `node`, as served; empty when missing.
std::string string_value(const HiveStore &store, hive_node_h node, const char *name) {
    for (const HiveValueRef &ref : store.values(node)) {
        HiveValue value;
        size_t size = 0;
        // A value that cannot be read is passed over and the search goes on, so one bad value does
        // not hide the one asked for.
        if (!store.read(ref, 1 << 16, &value, &size) || strcasecmp(value.name.c_str(), name) != 0) continue;
        // The name matched but the type is not a string: the search ends here, and the caller sees
        // the same result as for a missing value.
        if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return std::string();
        // Cuts at the first NUL, so a stored terminator does not end up in a path; without one,
        // find gives npos and the whole text is kept.
        return value.data.substr(0, value.data.find('\0'));
    }
    return std::string();
}

// The folder below the Windows folder that a profile path such as "C:\Users\ann" or
// "%SystemRoot%\System32\config\systemprofile" names.
std::string profile_folder(const std::string &top, const std::string &image_path) {
    // Rewrites the path step by step until it is relative to top.
    // "%SystemRoot%\System32\config\systemprofile" becomes
    // "Windows\System32\config\systemprofile"; "C:\Users\ann" loses its first two characters and
    // becomes "\Users\ann", whose leading backslash find_path skips. The drive letter itself is
    // ignored, so a profile on "D:" is looked for below top as well.
    std::string relative = image_path;
    const char *const WINDOWS_VARIABLES[] = {"%SystemRoot%", "%windir%"};
    for (const char *variable : WINDOWS_VARIABLES) {
        if (strncasecmp(relative.c_str(), variable, strlen(variable)) == 0)
            relative = "Windows" + relative.substr(strlen(variable));
    }
    // 13 is the length of "%SystemDrive%".
    if (strncasecmp(relative.c_str(), "%SystemDrive%", 13) == 0) relative = relative.substr(13);
    if (relative.size() >= 2 && relative[1] == ':') relative = relative.substr(2);
    return find_path(top, relative);
}

// Mounts the NTUSER.DAT of the profile folder `folder` at HKU\<name>, and its UsrClass.dat at
// HKU\<name>_Classes and, as Windows links it, at HKU\<name>\Software\Classes. False when the folder
// holds no hive that opens as NTUSER.DAT.
bool mount_profile(const std::string &folder, const HiveProfile &profile, HiveNaming *naming) {
    const std::string ntuser = find_entry(folder, "NTUSER.DAT");
    if (ntuser.empty() || !begins_with_regf(ntuser)) return false;
    HiveStore *user = open_store(ntuser, naming);
    if (!user) return false;
    mount(naming, user, ROOT_USERS, {profile.sid});
    naming->profiles.push_back(profile);
    const std::string classes = find_path(folder, "AppData/Local/Microsoft/Windows/UsrClass.dat");
    if (!classes.empty() && begins_with_regf(classes)) {
        if (HiveStore *store = open_store(classes, naming)) {
            mount(naming, store, ROOT_USERS, {profile.sid + "_Classes"});
            mount(naming, store, ROOT_USERS, {profile.sid, "Software", "Classes"});
        }
    }
    return true;
}

// The profiles that SOFTWARE's ProfileList names, by SID. False when there is no ProfileList.
bool mount_listed_profiles(const std::string &top, HiveStore *software, HiveNaming *naming) {
    hive_node_h list = software->root();
    for (const char *part : {"Microsoft", "Windows NT", "CurrentVersion", "ProfileList"}) {
        if (list) list = software->find_child(list, part);
    }
    if (!list) return false;
    for (const HiveChild &profile : software->children(list)) {
        const std::string image = string_value(*software, profile.node, "ProfileImagePath");
        if (profile.name.empty() || image.empty()) continue;
        const std::string folder = profile_folder(top, image);
        const size_t slash = image.find_last_of('\\');
        const std::string user = slash == std::string::npos ? image : image.substr(slash + 1);
        if (!folder.empty()) mount_profile(folder, HiveProfile{profile.name, user, false}, naming);
    }
    return true;
}

// Without a ProfileList nothing says which SID a profile has: each folder of Users that holds an
// NTUSER.DAT is mounted by its name instead. Links (the "Default User" and "All Users" junctions of a
// copied disk) are passed over, as they name folders that are mounted under their own names.
void mount_profiles_by_name(const std::string &top, const std::string &why, HiveNaming *naming) {
    const std::string users = find_path(top, "Users");
    DIR *dir = users.empty() ? nullptr : opendir(users.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir)) names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    std::string mounted;
    for (const std::string &name : names) {
        const std::string folder = users + "/" + name;
        struct stat info;
        if (name == "." || name == ".." || lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        if (mount_profile(folder, HiveProfile{name, name, true}, naming)) mounted += (mounted.empty() ? "" : ", ") + name;
    }
    if (!mounted.empty())
        fprintf(stderr, "hivehound: %s: %s, so the profiles' SIDs are unknown; they are mounted under HKEY_USERS by "
                        "user name (%s)\n", top.c_str(), why.c_str(), mounted.c_str());
}

HiveLocationKind mount_windows_folder(const std::string &top, const std::string &config, HiveNaming *naming) {
    DIR *dir = opendir(config.c_str());
    if (!dir) {
        fprintf(stderr, "hivehound: cannot read %s: %s\n", config.c_str(), strerror(errno));
        registry_note_failure();
        return HIVE_LOCATION_FAILED;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(dir)) names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    HiveStore *software = nullptr;
    for (const std::string &name : names) {
        const std::string path = config + "/" + name;
        const std::string upper = upper_ascii(name);
        if (name.find('.') != std::string::npos || upper == "BCD-TEMPLATE" || is_folder(path) || !begins_with_regf(path))
            continue;
        HiveStore *store = open_store(path, naming);
        if (!store) continue;
        if (upper == "DEFAULT") {
            mount(naming, store, ROOT_USERS, {".DEFAULT"});
        } else {
            mount(naming, store, ROOT_LOCAL_MACHINE, {upper});
            if (upper == "SOFTWARE") software = store;
        }
    }
    if (!software)
        mount_profiles_by_name(top, "it holds no readable SOFTWARE hive", naming);
    else if (!mount_listed_profiles(top, software, naming))
        mount_profiles_by_name(top, "its SOFTWARE hive has no ProfileList", naming);
    return HIVE_LOCATION_MOUNTED;
}

bool is_machine_hive_name(const std::string &file_name) {
    bool found = false;
    return placement_for(file_name, &found).root == ROOT_LOCAL_MACHINE && found;
}

bool key_is(const std::vector<std::string> &key, std::initializer_list<const char *> parts) {
    if (key.size() != parts.size()) return false;
    size_t at = 0;
    for (const char *part : parts)
        if (strcasecmp(key[at++].c_str(), part) != 0) return false;
    return true;
}

// Whether a hive whose header names `file_name` (one of the placements) fits where it is mounted: a machine
// hive at its own key of HKLM; a user's hive at HKCU or as a profile under HKU (DEFAULT is the profile of
// .DEFAULT); a user's classes where Windows shows them (HKCU\Software\Classes, HKU\<SID>_Classes,
// HKU\<SID>\Software\Classes) or as the classes root itself.
bool fits_its_header(const std::string &file_name, int root, const std::vector<std::string> &key) {
    if (is_machine_hive_name(file_name)) return root == ROOT_LOCAL_MACHINE && key_is(key, {file_name.c_str()});
    const bool a_profile = (root == ROOT_CURRENT_USER && key.empty()) || (root == ROOT_USERS && key.size() == 1);
    if (file_name != "USRCLASS.DAT") return a_profile;
    return (root == ROOT_CURRENT_USER && key_is(key, {"Software", "Classes"})) ||
           (root == ROOT_USERS && key.size() == 1) || (root == ROOT_CLASSES_ROOT && key.empty()) ||
           (root == ROOT_USERS && key.size() == 3 && key_is({key[1], key[2]}, {"Software", "Classes"}));
}

// What the hive that a header's file name names is, and the entries that mount it where it fits.
std::string fitting_mounts(const std::string &file_name, const std::string &path) {
    if (is_machine_hive_name(file_name)) return "a machine hive, mounted as HKLM\\" + file_name + "=" + path;
    if (file_name == "DEFAULT") return "the default user's hive, mounted as HKU\\.DEFAULT=" + path;
    if (file_name == "USRCLASS.DAT")
        return "a user's classes hive, mounted as HKCU\\Software\\Classes=" + path + " or HKU\\<SID>_Classes=" + path;
    return "a user's hive, mounted as HKCU=" + path + " or HKU\\<SID>=" + path;
}

// A KEY=PATH entry mounts the hive where it says, whatever its header names; a header that names a hive
// of another place (a user's NTUSER.DAT at HKLM\SOFTWARE) most likely means a slip in the entry, which a
// note says. An empty or unknown name says nothing.
void note_mount_against_header(const HiveStore &store, const std::string &place, int root,
                               const std::vector<std::string> &key) {
    const std::string &file_name = store.header_file_name();
    bool found = false;
    placement_for(file_name, &found);
    if (!found || fits_its_header(file_name, root, key)) return;
    fprintf(stderr, "hivehound: %s is mounted at %s, but its header names it \"%s\": %s\n", store.path().c_str(),
            place.c_str(), file_name.c_str(), fitting_mounts(file_name, store.path()).c_str());
}

HiveLocationKind mount_bare_hive(const std::string &path, HiveNaming *naming) {
    bool again = false;
    HiveStore *store = open_store(path, naming, &again);
    if (!store) return HIVE_LOCATION_FAILED;
    bool found = false;
    const Placement &placement = placement_for(store->header_file_name(), &found);
    if (!found) {
        fprintf(stderr, "hivehound: %s: cannot tell where this hive belongs (its header names \"%s\"); name its "
                        "place as KEY=PATH, for example HKLM\\SOFTWARE=%s\n",
                path.c_str(), store->header_file_name().c_str(), path.c_str());
        if (!again) naming->stores.pop_back();
        registry_note_failure();
        return HIVE_LOCATION_FAILED;
    }
    mount(naming, store, placement.root, placement.key);
    return HIVE_LOCATION_MOUNTED;
}

}  // namespace

bool hive_is_windows_folder(const std::string &path) {
    if (!is_folder(path)) return false;
    const std::string config = find_path(path, "Windows/System32/config");
    return !config.empty() && is_folder(config);
}

HiveLocationKind hive_location_open(const std::string &entry, HiveNaming *naming) {
    const size_t equals = entry.find('=');
    int root = 0;
    std::vector<std::string> key;
    if (equals != std::string::npos && parse_key(entry.substr(0, equals), &root, &key)) {
        const std::string target = entry.substr(equals + 1);
        if (root == ROOT_CURRENT_USER && key.empty() && !target.empty() && target.find('/') == std::string::npos &&
            access(target.c_str(), F_OK) != 0) {
            naming->current_user = target;
            return HIVE_LOCATION_MOUNTED;
        }
        if (!begins_with_regf(target) && !is_folder(target) && access(target.c_str(), R_OK) == 0) {
            fprintf(stderr, "hivehound: cannot mount %s at %s: not a hive file (it does not begin with \"regf\")\n",
                    target.c_str(), entry.substr(0, equals).c_str());
            registry_note_failure();
            return HIVE_LOCATION_FAILED;
        }
        HiveStore *store = open_store(target, naming);
        if (!store) return HIVE_LOCATION_FAILED;
        note_mount_against_header(*store, entry.substr(0, equals), root, key);
        mount(naming, store, root, key);
        return HIVE_LOCATION_MOUNTED;
    }
    if (is_folder(entry)) {
        const std::string config = find_path(entry, "Windows/System32/config");
        if (!config.empty() && is_folder(config)) return mount_windows_folder(entry, config, naming);
        return HIVE_LOCATION_REG_FILE;  // the .reg reader reports a folder as such
    }
    if (begins_with_regf(entry)) return mount_bare_hive(entry, naming);
    return HIVE_LOCATION_REG_FILE;
}

namespace {

// A profile that a person logs on to: a user account's SID (not the system's own accounts), or a folder
// mounted by name other than the template that new profiles are copied from.
bool is_user_profile(const HiveProfile &profile) {
    if (profile.by_name) return strcasecmp(profile.user.c_str(), "Default") != 0;
    return profile.sid.rfind("S-1-5-21-", 0) == 0;
}

// The profiles that HKCU=WHO may name, each by its user name and SID (by its name alone where its SID is
// unknown), for a choice that named none of them.
std::string profile_list(const std::vector<HiveProfile> &profiles) {
    if (profiles.empty()) return "(no Windows folder named holds a profile)";
    std::string list = "of the Windows folders named, whose profiles are: ";
    for (const HiveProfile &profile : profiles) {
        if (&profile != &profiles.front()) list += ", ";
        list += profile.by_name ? profile.user : profile.user + " (" + profile.sid + ")";
    }
    return list;
}

}  // namespace

std::string hive_current_user_sid(const HiveNaming &naming) {
    std::vector<const HiveProfile *> users;
    for (const HiveProfile &profile : naming.profiles) {
        if (!naming.current_user.empty()) {
            if (strcasecmp(profile.sid.c_str(), naming.current_user.c_str()) == 0 ||
                strcasecmp(profile.user.c_str(), naming.current_user.c_str()) == 0)
                return profile.sid;
        } else if (is_user_profile(profile)) {
            users.push_back(&profile);
        }
    }
    if (!naming.current_user.empty()) {
        fprintf(stderr, "hivehound: HKCU=%s names no profile %s; HKEY_CURRENT_USER shows only what is mounted there "
                        "itself\n", naming.current_user.c_str(), profile_list(naming.profiles).c_str());
        return std::string();
    }
    if (users.size() == 1) return users[0]->sid;
    if (users.size() > 1) {
        std::string names;
        for (const HiveProfile *profile : users) names += (names.empty() ? "" : ", ") + profile->user;
        fprintf(stderr, "hivehound: the Windows folder holds several user profiles (%s); name the one that "
                        "HKEY_CURRENT_USER shows with HKCU=<user name or SID> in HIVEHOUND_REGISTRY\n",
                names.c_str());
    }
    return std::string();
}

// Each copy goes right after its mount, so that where two hives meet under both names, the later one wins
// under both.
void hive_mounts_through_links(HiveNaming *naming) {
    std::vector<HiveMount> mounts;
    for (const HiveMount &below : naming->mounts) {
        mounts.push_back(below);
        for (const HiveMount &above : naming->mounts) {
            const size_t depth = above.key.size();
            if (above.root != below.root || depth >= below.key.size()) continue;
            bool same_place = true;
            for (size_t i = 0; i < depth && same_place; ++i)
                same_place = strcasecmp(above.key[i].c_str(), below.key[i].c_str()) == 0;
            if (!same_place) continue;
            const char *part = below.key[depth].c_str();
            for (const auto &link : as_store(above.store)->root_links()) {
                const std::string *other = strcasecmp(part, link.first.c_str()) == 0    ? &link.second
                                           : strcasecmp(part, link.second.c_str()) == 0 ? &link.first
                                                                                        : nullptr;
                if (!other) continue;
                mounts.push_back(below);
                mounts.back().key[depth] = *other;
            }
        }
    }
    naming->mounts = std::move(mounts);
}

// A folder named as a source is a Windows folder when it holds Windows/System32/config; its config folder
// itself is none (it is read as a .reg file, which fails). The note names the folder three levels up, which
// holds it, if that is one.
void hive_note_config_folder(const std::string &path) {
    std::string top = path;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    const char *const TAIL[] = {"config", "System32", "Windows"};
    for (const char *part : TAIL) {
        const size_t slash = top.rfind('/');
        const std::string last = slash == std::string::npos ? top : top.substr(slash + 1);
        if (strcasecmp(last.c_str(), part) != 0) return;
        top = slash == std::string::npos ? "." : slash == 0 ? "/" : top.substr(0, slash);
    }
    if (!is_folder(path) || find_path(top, "Windows/System32/config").empty()) return;
    fprintf(stderr, "hivehound: %s is the config folder of a Windows installation; name the Windows folder %s "
                    "instead, which mounts these hives as Windows does and the users' profiles with them\n",
            path.c_str(), top.c_str());
}
