// Hive storage through the Reg* calls: where each form of entry mounts a hive, the roots laid out as Windows
// lays them out, files that are not sound hives, stored texts and names, and writes (what is refused, when
// changes reach the file, what another program's change meets). Hives are made here with libhivex, filled
// with exactly the stored bytes a case needs.
#include <gtest/gtest.h>
#include <hivex.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/hive/hive_recovery.h"
#include "platform/posix/hive/hive_store.h"
#include "format/text_encoding.h"
#include "platform/posix/registry_seam.h"
#include "search/search.h"
#include "tests/platform/platform_fixture.h"
#include "tools/hive_build/dirty_hive.h"
#include "tools/hive_build/empty_hive.h"

namespace {

// Tests registry hives in their binary form, from mounting to commit. A case lists its content as
// HiveEntry rows, make_hive stores them through libhivex in a scratch folder, load_registry mounts
// the file, and the test reads it back with dump_root or the Reg* calls. set_text changes only
// what is held in memory; a flush or the commit interval brings it to the file, which is then
// compared byte for byte or listed by a second reader. Tests that kill a writer, expect a failed
// run or need two writers do that part in forked children.
struct HiveEntry {
    std::string key;   // below the hive's root, "\"-separated; "" is the root
    std::string name;  // UTF-8
    DWORD type;
    std::string raw;  // the stored bytes
};

// The terminator is added before the conversion, so it becomes two zero bytes as well: "x" is
// stored as 78 00 00 00.
std::string stored_text(const std::string &utf8) { return utf8_to_utf16le(utf8 + std::string(1, '\0')); }

HiveEntry text(const std::string &key, const std::string &name, const std::string &utf8) {
    return HiveEntry{key, name, REG_SZ, stored_text(utf8)};
}

// Walks the path from the root and adds only the keys that are missing, so entries that share a
// prefix end up in the same key. An empty path gives the root itself. For "A\B" the parts start at
// 0 and 2, and the next start, 4, lies past the end and stops the loop.
hive_node_h make_key(hive_h *hive, const std::string &path) {
    hive_node_h node = hivex_root(hive);
    size_t at = 0;
    while (at < path.size()) {
        const size_t end = std::min(path.find('\\', at), path.size());
        const std::string part = path.substr(at, end - at);
        hive_node_h child = hivex_node_get_child(hive, node, part.c_str());
        node = child ? child : hivex_node_add_child(hive, node, part.c_str());
        at = end + 1;
    }
    return node;
}

// Writes a hive holding `entries` at `path`; `file_name` goes into its header.
void make_hive(const std::string &path, const std::string &file_name, const std::vector<HiveEntry> &entries) {
    // libhivex can only open a hive that exists, so an empty one is written first and then filled.
    write_file(path, empty_hive_bytes(file_name));
    hive_h *hive = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
    // A fatal assertion leaves this function only; the calling test goes on with the file as it
    // is.
    ASSERT_NE(hive, nullptr);
    for (const HiveEntry &entry : entries) {
        const hive_node_h node = make_key(hive, entry.key);
        // An entry without a name and of type REG_NONE stands for a bare key: make_key has already
        // created it, and no value is added.
        if (entry.name.empty() && entry.type == REG_NONE) continue;
        // hive_set_value takes pointers to char that is not const, so the bytes are copied from
        // the const entry.
        std::string raw = entry.raw;
        // The type given here is only a start. The next line puts in the entry's number, which may
        // be one that the libhivex enumeration does not name, such as 0x20007.
        hive_set_value value{const_cast<char *>(entry.name.c_str()), hive_t_REG_NONE, raw.size(), &raw[0]};
        hive_type_set(&value.t, entry.type);
        ASSERT_EQ(hivex_node_set_value(hive, node, &value, 0), 0);
    }
    // Without a file name, the commit writes over the file that was opened. Until then, the new
    // keys and values exist only in memory.
    ASSERT_EQ(hivex_commit(hive, nullptr, 0), 0);
    hivex_close(hive);
}

// Every string value of the hive as the second reader (reglookup) lists it: "path,type,data" lines.
std::string second_reader_listing(const std::string &path) {
    return command_output("reglookup -H -t SZ '" + path + "'");
}

// Opens, sets and closes without a flush, so success means that the change was accepted, not that
// it is in the file. The first failing status is returned, which lets a test see a denied open and
// a refused value alike.
LONG set_text(HKEY root, const char *path, const char *name, const std::string &data) {
    HKEY key;
    LONG status = RegOpenKeyExA(root, path, 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(data.c_str()),
                            static_cast<DWORD>(data.size() + 1));
    RegCloseKey(key);
    return status;
}

// Creates each parent in turn: "/a/b" gives "/a" and then "/a/b". Starting at 1 skips the leading
// slash. The results of mkdir are ignored because parents shared with earlier calls already exist.
void make_folder(const std::string &path) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') mkdir(path.substr(0, at).c_str(), 0755);
    }
}

struct NamingCase {
    const char *what;
    // The file name put into the hive's header. For a bare path this is what decides the place, as
    // the file on disk has the same name in every case.
    const char *header_name;
    std::string entry_prefix;  // before the hive's path: "HKLM\\SOFTWARE=" or "" for a bare path
    HKEY root;
    // The full expected dump of the root, so a key mounted beside the expected one fails the case
    // too.
    const char *dump;
};

TEST(HiveNaming, EachFormOfEntryMountsTheHiveWhereItBelongs) {
    const NamingCase CASES[] = {
        {"KEY=PATH below a root", "whatever", "HKLM\\SOFTWARE=", HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Hhq \"v\" 1 x\\0\n"},
        {"KEY=PATH at a root, in the long name", "x", "HKEY_CURRENT_USER=", HKEY_CURRENT_USER, "\\Hhq \"v\" 1 x\\0\n"},
        {"KEY=PATH deeper than a root", "x", "HKU\\S-1-5-21-7\\Deep=", HKEY_USERS, "\\S-1-5-21-7\\Deep\\Hhq \"v\" 1 x\\0\n"},
        {"a bare SOFTWARE hive, by the tail of its header's path", "emRoot\\System32\\Config\\SOFTWARE", "",
         HKEY_LOCAL_MACHINE, "\\SOFTWARE\\Hhq \"v\" 1 x\\0\n"},
        {"a bare SAM hive", "\\SystemRoot\\System32\\Config\\SAM", "", HKEY_LOCAL_MACHINE, "\\SAM\\Hhq \"v\" 1 x\\0\n"},
        {"a bare ntuser.dat, its name in any case", "\\??\\C:\\Users\\ann\\ntuser.dat", "", HKEY_CURRENT_USER,
         "\\Hhq \"v\" 1 x\\0\n"},
        {"a bare DEFAULT hive", "DEFAULT", "", HKEY_USERS, "\\.DEFAULT\\Hhq \"v\" 1 x\\0\n"},
        {"a bare UsrClass.dat", "osoft\\Windows\\UsrClass.dat", "", HKEY_CURRENT_USER,
         "\\Software\\Classes\\Hhq \"v\" 1 x\\0\n"},
    };
    for (const NamingCase &c : CASES) {
        // Every case gets its own folder, and the name hive.bin says nothing about where the hive
        // belongs.
        const std::string path = make_scratch_folder() + "/hive.bin";
        make_hive(path, c.header_name, {text("Hhq", "v", "x")});
        ::testing::internal::CaptureStderr();
        load_registry({c.entry_prefix + path});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
        EXPECT_EQ(dump_root(c.root), c.dump) << c.what;
        EXPECT_EQ(registry_failed(), 0) << c.what;
    }
}

TEST(HiveNaming, ABareHiveWhoseHeaderSaysNoPlaceIsRefusedWithTheKeyEqualsPathForm) {
    const std::string path = make_scratch_folder() + "/odd.hive";
    // The header's last part, copy.bin, is no known hive name. The message is expected to show it
    // in capitals.
    make_hive(path, "\\??\\D:\\backup\\copy.bin", {text("Hhq", "v", "x")});
    ::testing::internal::CaptureStderr();
    load_registry({path});
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(path), std::string::npos) << errors;
    EXPECT_NE(errors.find("COPY.BIN"), std::string::npos) << errors;
    EXPECT_NE(errors.find("KEY=PATH, for example HKLM\\SOFTWARE=" + path), std::string::npos) << errors;
    EXPECT_EQ(registry_failed(), 1);
    // A refused hive must leave nothing behind under any of these roots.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_USERS}) EXPECT_EQ(dump_root(root), "");
}

struct NamedTwiceCase {
    const char *what;
    const char *first, *second;  // entry prefixes, before the hive's path and before its second name
    bool by_link;                // the second name is a symbolic link to the file
    const char *other_place;     // the key below HKEY_USERS where the second naming mounts it, or null
};

// A hive named twice, by one name or by two, is read into one store: one note, both places show it, and a
// change through one place is what the other shows, so the walk's visit at the second place writes over it
// without taking it for another program's change.
TEST(HiveNaming, AHiveNamedTwiceIsReadOnceAndMountedAtEachPlace) {
    const NamedTwiceCase CASES[] = {
        {"one name at two places", "HKCU=", "HKU\\S-1-5-21-9=", false, "S-1-5-21-9"},
        {"a symbolic link at another place", "HKCU=", "HKU\\S-1-5-21-9=", true, "S-1-5-21-9"},
        {"the bare path twice, one place", "", "", false, nullptr},
    };
    for (const NamedTwiceCase &c : CASES) {
        const std::string folder = make_scratch_folder();
        const std::string path = folder + "/NTUSER.DAT", second = c.by_link ? folder + "/link.dat" : path;
        make_hive(path, "NTUSER.DAT", {text("K", "v", "hhq")});
        if (c.by_link) {
            ASSERT_EQ(symlink(path.c_str(), second.c_str()), 0);
        }
        ::testing::internal::CaptureStderr();
        load_registry({c.first + path, c.second + second});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "hivehound: hive " + second + " is named more than once (also as " + path +
                      "); it is read once and mounted at each place it is named\n")
            << c.what;
        EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "\\K \"v\" 1 hhq\\0\n") << c.what;
        if (!c.other_place) continue;
        const std::string other_key = std::string(c.other_place) + "\\K";
        ASSERT_EQ(set_text(HKEY_CURRENT_USER, "K", "v", "hhq once"), ERROR_SUCCESS) << c.what;
        EXPECT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS) << c.what;
        EXPECT_EQ(dump_root(HKEY_USERS), "\\" + other_key + " \"v\" 1 hhq once\\0\n") << c.what;
        ASSERT_EQ(set_text(HKEY_USERS, other_key.c_str(), "v", "hhq twice"), ERROR_SUCCESS) << c.what;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS) << c.what;
        EXPECT_EQ(registry_failed(), 0) << c.what;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
        load_registry({path});
        EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "\\K \"v\" 1 hhq twice\\0\n") << c.what;
    }
}

// A hive mounted under two roots, changed through both in one run that ends within the commit interval, is
// written once, as is a hive beside it; the second place sees the first change, and its own joins it.
TEST(HiveWrite, ARunWithChangesUnderTwoRootsOfOneHiveWritesItOnce) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/NTUSER.DAT", other = folder + "/DEFAULT";
    make_hive(path, "NTUSER.DAT", {text("K", "v", "hhq")});
    make_hive(other, "DEFAULT", {text("Env", "t", "hhq default")});
    ::testing::internal::CaptureStderr();
    load_registry({"HKLM\\Mounted=" + path, "HKU\\S-1-5-21-9=" + path, "HKU\\.DEFAULT=" + other});
    ::testing::internal::GetCapturedStderr();  // the note on the hive named twice
    std::map<std::string, int> rewrites;
    const std::string output = replace_in_roots({HKEY_LOCAL_MACHINE, HKEY_USERS}, "hhq", "&!", &rewrites);
    EXPECT_EQ(output, "HKEY_LOCAL_MACHINE\n\\Mounted\\K\\v: hhq\nChanged to: hhq!\nHKEY_LOCAL_MACHINE: 1 matches\n"
                      "HKEY_USERS\n\\.DEFAULT\\Env\\t: hhq default\nChanged to: hhq! default\n"
                      "\\S-1-5-21-9\\K\\v: hhq!\nChanged to: hhq!!\nHKEY_USERS: 2 matches\n");
    char resolved[PATH_MAX], other_resolved[PATH_MAX];
    ASSERT_NE(realpath(path.c_str(), resolved), nullptr);
    ASSERT_NE(realpath(other.c_str(), other_resolved), nullptr);
    EXPECT_EQ(rewrites, (std::map<std::string, int>{{resolved, 1}, {other_resolved, 1}}));
    load_registry({path});
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "\\K \"v\" 1 hhq!!\\0\n");
}

enum SoftwareHive { WITH_PROFILE_LIST, WITHOUT_PROFILE_LIST, NO_SOFTWARE };

// A Windows folder with names in odd cases, as a case-preserving copy of an NTFS disk may have them.
std::string make_windows_folder(const std::vector<const char *> &users, SoftwareHive kind = WITH_PROFILE_LIST) {
    const std::string top = make_scratch_folder() + "/mnt";
    const std::string config = top + "/WINDOWS/system32/Config";
    make_folder(config);
    std::vector<HiveEntry> software = {
        text("Classes\\.txt", "", "machine txtfile"),
        text("Classes\\.bmp", "", "machine bmp"),
    };
    if (kind == WITH_PROFILE_LIST)
        software.push_back(text("Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-18", "ProfileImagePath",
                                "%systemroot%\\system32\\config\\systemprofile"));
    int rid = 1000;
    for (const char *user : users) {
        const std::string sid = "S-1-5-21-1-2-3-" + std::to_string(rid++);
        if (kind == WITH_PROFILE_LIST)
            software.push_back(text("Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid, "ProfileImagePath",
                                    std::string("C:\\Users\\") + user));
        const std::string home = top + "/users/" + user;
        make_folder(home + "/AppData/Local/Microsoft/Windows");
        make_hive(home + "/NTUSER.DAT", "ntuser.dat", {text("Environment", "HOME", std::string("hhq ") + user)});
        make_hive(home + "/AppData/Local/Microsoft/Windows/usrclass.DAT", "UsrClass.dat",
                  {text(".txt", "", std::string("user txtfile of ") + user)});
    }
    if (kind != NO_SOFTWARE) make_hive(config + "/software", "SOFTWARE", software);
    make_hive(config + "/SYSTEM", "SYSTEM", {text("Select", "Current", "hhq")});
    make_hive(config + "/DEFAULT", "DEFAULT", {text("Environment", "TEMP", "hhq default")});
    make_hive(config + "/SOFTWARE.LOG1", "SOFTWARE", {text("Log", "v", "never mounted")});
    make_hive(config + "/BCD-Template", "BCD", {text("Template", "v", "never mounted")});
    return top;
}

TEST(HiveNaming, AWindowsFolderMountsWhatWindowsMountsAtBootWithTheOneProfileAsCurrentUser) {
    const std::string top = make_windows_folder({"ann"});
    ::testing::internal::CaptureStderr();
    load_registry({top});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The exact list matters: a mounted log or BCD template would appear here as one more key.
    EXPECT_EQ(subkey_names(HKEY_LOCAL_MACHINE), (std::vector<std::string>{"SOFTWARE", "SYSTEM"}));
    EXPECT_EQ(subkey_names(HKEY_USERS),
              (std::vector<std::string>{".DEFAULT", "S-1-5-21-1-2-3-1000", "S-1-5-21-1-2-3-1000_Classes"}));
    // The one profile feeds two places: NTUSER.DAT fills the root, and usrclass.DAT is placed at
    // Software\Classes below it.
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "\\Environment \"HOME\" 1 hhq ann\\0\n"
                                            "\\Software\\Classes\\.txt \"\" 1 user txtfile of ann\\0\n");
    // The classes root: the user's key wins where both hold one; subkeys come from both.
    EXPECT_EQ(dump_root(HKEY_CLASSES_ROOT), "\\.bmp \"\" 1 machine bmp\\0\n"
                                            "\\.txt \"\" 1 user txtfile of ann\\0\n");
    EXPECT_EQ(registry_failed(), 0);
}

TEST(HiveNaming, WithSeveralProfilesTheUserNamesTheCurrentOneByNameOrSid) {
    const std::string top = make_windows_folder({"ann", "bob"});
    ::testing::internal::CaptureStderr();
    load_registry({top});
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("several user profiles (ann, bob)"), std::string::npos) << errors;
    EXPECT_NE(errors.find("HKCU=<user name or SID>"), std::string::npos) << errors;
    // With two candidates none is chosen, so the current user stays empty rather than showing the
    // first profile.
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "");

    // The first choice gives the name in another case than the folder "bob" and uses the short
    // root name; the second gives bob's SID and the long root name.
    for (const char *choice : {"HKCU=BOB", "HKEY_CURRENT_USER=S-1-5-21-1-2-3-1001"}) {
        ::testing::internal::CaptureStderr();
        load_registry({top, choice});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << choice;
        EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "\\Environment \"HOME\" 1 hhq bob\\0\n"
                                                "\\Software\\Classes\\.txt \"\" 1 user txtfile of bob\\0\n")
            << choice;
    }
}

struct ByNameCase {
    const char *what;
    SoftwareHive kind;
    const char *why;  // in the note
};

// The template profile (Default) is mounted but is no one's: with one user beside it, that user is the
// current one. A junction of a copied disk ("Default User", a symbolic link) is no profile of its own.
TEST(HiveNaming, WithoutAProfileListEachUsersFolderIsMountedByNameWithOneNote) {
    const ByNameCase CASES[] = {
        {"no SOFTWARE hive", NO_SOFTWARE, "it holds no readable SOFTWARE hive"},
        {"a SOFTWARE hive without ProfileList", WITHOUT_PROFILE_LIST, "its SOFTWARE hive has no ProfileList"},
    };
    for (const ByNameCase &c : CASES) {
        const std::string top = make_windows_folder({"ann"}, c.kind);
        make_folder(top + "/users/Default");
        make_hive(top + "/users/Default/ntuser.dat", "ntuser.dat", {text("Environment", "HOME", "hhq template")});
        ASSERT_EQ(symlink("Default", (top + "/users/Default User").c_str()), 0);
        make_folder(top + "/users/Public");
        ::testing::internal::CaptureStderr();
        load_registry({top});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "hivehound: " + top + ": " + c.why + ", so the profiles' SIDs are unknown; they are mounted under "
                  "HKEY_USERS by user name (Default, ann)\n") << c.what;
        EXPECT_EQ(subkey_names(HKEY_USERS), (std::vector<std::string>{".DEFAULT", "ann", "ann_Classes", "Default"}))
            << c.what;
        EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "\\Environment \"HOME\" 1 hhq ann\\0\n"
                                                "\\Software\\Classes\\.txt \"\" 1 user txtfile of ann\\0\n")
            << c.what;
        EXPECT_EQ(registry_failed(), 0) << c.what;
    }
}

TEST(HiveNaming, ProfilesMountedByNameAreChosenByName) {
    const std::string top = make_windows_folder({"ann", "bob"}, NO_SOFTWARE);
    ::testing::internal::CaptureStderr();
    load_registry({top});
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("several user profiles (ann, bob)"), std::string::npos) << errors;
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "");
    ::testing::internal::CaptureStderr();
    load_registry({top, "HKCU=BOB"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("several"), std::string::npos);
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "\\Environment \"HOME\" 1 hhq bob\\0\n"
                                            "\\Software\\Classes\\.txt \"\" 1 user txtfile of bob\\0\n");
    EXPECT_EQ(dump_root(HKEY_CLASSES_ROOT), "\\.txt \"\" 1 user txtfile of bob\\0\n");
}

HiveEntry number(const std::string &key, const std::string &name, uint32_t value) {
    std::string raw(4, '\0');
    for (int i = 0; i < 4; ++i) raw[i] = static_cast<char>(value >> (8 * i));
    return HiveEntry{key, name, REG_DWORD, raw};
}

// A SYSTEM hive's keys: two control sets among keys that sort before and after "CurrentControlSet", and
// `select` (Select\Current naming the second, or whatever a case needs).
std::vector<HiveEntry> system_entries(const std::vector<HiveEntry> &select) {
    std::vector<HiveEntry> entries = {text("ControlSet001\\Services\\Svc", "v", "hhq first"),
                                      text("ControlSet002\\Services\\Svc", "v", "hhq second"),
                                      text("DriverDatabase", "v", "x")};
    entries.insert(entries.end(), select.begin(), select.end());
    return entries;
}
const std::vector<HiveEntry> SELECT_SECOND = {number("Select", "Current", 2)};

// The keys below HKLM\SYSTEM, whatever case the mount point's name has.
std::string dump_machine_system() {
    HKEY system;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &system) != ERROR_SUCCESS) return "<no SYSTEM>";
    const std::string dump = dump_root(system);
    RegCloseKey(system);
    return dump;
}

struct SystemPlacement {
    const char *what;
    std::string (*place)(const std::string &folder, const std::vector<HiveEntry> &entries);  // the registry entry
};

std::string bare_system_hive(const std::string &folder, const std::vector<HiveEntry> &entries) {
    make_hive(folder + "/system.hiv", "temRoot\\System32\\Config\\SYSTEM", entries);
    return folder + "/system.hiv";
}
std::string system_key_entry(const std::string &folder, const std::vector<HiveEntry> &entries) {
    make_hive(folder + "/copy", "whatever", entries);
    return "HKEY_LOCAL_MACHINE\\System=" + folder + "/copy";
}
std::string windows_folder_system(const std::string &folder, const std::vector<HiveEntry> &entries) {
    make_folder(folder + "/c/Windows/System32/config");
    make_hive(folder + "/c/Windows/System32/config/SYSTEM", "SYSTEM", entries);
    return folder + "/c";
}

TEST(HiveLinks, ASystemHiveAtTheMachinesSystemKeyServesCurrentControlSetAsTheSelectedControlSet) {
    const SystemPlacement CASES[] = {
        {"a bare SYSTEM hive", bare_system_hive},
        {"a KEY=PATH entry naming the key in another case", system_key_entry},
        {"a Windows folder's config/SYSTEM", windows_folder_system},
    };
    for (const SystemPlacement &c : CASES) {
        ::testing::internal::CaptureStderr();
        load_registry({c.place(make_scratch_folder(), system_entries(SELECT_SECOND))});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
        HKEY system;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &system), ERROR_SUCCESS) << c.what;
        EXPECT_EQ(subkey_names(system), (std::vector<std::string>{"ControlSet001", "ControlSet002", "CurrentControlSet",
                                                                  "DriverDatabase", "Select"}))
            << c.what;
        RegCloseKey(system);
        EXPECT_EQ(dump_machine_system(), "\\ControlSet001\\Services\\Svc \"v\" 1 hhq first\\0\n"
                                         "\\ControlSet002\\Services\\Svc \"v\" 1 hhq second\\0\n"
                                         "\\CurrentControlSet\\Services\\Svc \"v\" 1 hhq second\\0\n"
                                         "\\DriverDatabase \"v\" 1 x\\0\n"
                                         "\\Select \"Current\" 4 02000000\n")
            << c.what;
        HKEY service;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\SERVICES\\svc", 0, KEY_READ, &service),
                  ERROR_SUCCESS) << c.what;
        RegCloseKey(service);
    }
}

struct NoLinkCase {
    const char *what;
    std::vector<HiveEntry> select;
    std::string entry_prefix;  // before the hive's path: where it is mounted
    std::vector<std::string> subkeys;
};

TEST(HiveLinks, WithoutTheControlSetThatSelectNamesOrElsewhereThereIsNoLink) {
    const std::vector<std::string> STORED = {"ControlSet001", "ControlSet002", "DriverDatabase", "Select"};
    const NoLinkCase CASES[] = {
        {"Current is missing", {number("Select", "Default", 1)}, "HKLM\\SYSTEM=", STORED},
        {"Current is a text", {text("Select", "Current", "2")}, "HKLM\\SYSTEM=", STORED},
        {"Current names a control set that the hive lacks", {number("Select", "Current", 3)}, "HKLM\\SYSTEM=", STORED},
        {"the hive is mounted elsewhere", SELECT_SECOND, "HKLM\\SYSTEM\\Copy=", STORED},
    };
    for (const NoLinkCase &c : CASES) {
        const std::string path = make_scratch_folder() + "/SYSTEM";
        make_hive(path, "SYSTEM", system_entries(c.select));
        load_registry({c.entry_prefix + path});
        HKEY mounted, link;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.entry_prefix.substr(5, c.entry_prefix.size() - 6).c_str(), 0,
                                KEY_READ, &mounted), ERROR_SUCCESS) << c.what;
        EXPECT_EQ(subkey_names(mounted), c.subkeys) << c.what;
        EXPECT_EQ(RegOpenKeyExA(mounted, "CurrentControlSet", 0, KEY_READ, &link), ERROR_FILE_NOT_FOUND) << c.what;
        RegCloseKey(mounted);
    }
    // A hive that holds a key of that name itself, as Wine's registry does, is served as it is stored.
    const std::string path = make_scratch_folder() + "/SYSTEM";
    std::vector<HiveEntry> entries = system_entries(SELECT_SECOND);
    entries.push_back(text("CurrentControlSet\\Services\\Svc", "v", "hhq its own"));
    make_hive(path, "SYSTEM", entries);
    load_registry({path});
    EXPECT_EQ(dump_machine_system(), "\\ControlSet001\\Services\\Svc \"v\" 1 hhq first\\0\n"
                                     "\\ControlSet002\\Services\\Svc \"v\" 1 hhq second\\0\n"
                                     "\\CurrentControlSet\\Services\\Svc \"v\" 1 hhq its own\\0\n"
                                     "\\DriverDatabase \"v\" 1 x\\0\n"
                                     "\\Select \"Current\" 4 02000000\n");
}

// Gives key `key` of the hive at `path` the last-write time `time`. libhivex has no call that sets one: a
// node is the offset of its nk cell in the file, and the time is the cell's eight bytes at offset 8.
void set_key_time(const std::string &path, const std::string &key, uint64_t time) {
    hive_h *hive = hivex_open(path.c_str(), 0);
    ASSERT_NE(hive, nullptr);
    hive_node_h node = hivex_root(hive);
    for (size_t at = 0; at < key.size();) {
        const size_t end = std::min(key.find('\\', at), key.size());
        node = hivex_node_get_child(hive, node, key.substr(at, end - at).c_str());
        at = end + 1;
    }
    hivex_close(hive);
    ASSERT_NE(node, 0u) << key;
    std::string bytes = read_file(path);
    for (int i = 0; i < 8; ++i) bytes[node + 8 + i] = static_cast<char>(time >> (8 * i));
    write_file(path, bytes);
}

uint64_t listed_time(HKEY key, const std::string &wanted) {
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD size = sizeof name;
        FILETIME time;
        if (RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, &time) != ERROR_SUCCESS) return 0;
        if (name == wanted) return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    }
}

TEST(HiveLinks, AWriteThroughTheLinkIsTheControlSetsAndTheLinksTimeIsItsToo) {
    const std::string path = make_scratch_folder() + "/SYSTEM";
    make_hive(path, "SYSTEM", system_entries(SELECT_SECOND));
    set_key_time(path, "ControlSet002", 0x01D9ABCDEF012345);
    load_registry({path});
    HKEY system;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &system), ERROR_SUCCESS);
    EXPECT_EQ(listed_time(system, "CurrentControlSet"), 0x01D9ABCDEF012345u);
    EXPECT_NE(listed_time(system, "ControlSet001"), 0x01D9ABCDEF012345u);
    RegCloseKey(system);

    ASSERT_EQ(set_text(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Svc", "v", "hhq changed"), ERROR_SUCCESS);
    ASSERT_EQ(set_text(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Svc", "new", "hhq new"), ERROR_SUCCESS);
    const std::string served = dump_machine_system();
    for (const char *line : {"\\ControlSet002\\Services\\Svc \"v\" 1 hhq changed\\0\n",
                             "\\ControlSet002\\Services\\Svc \"new\" 1 hhq new\\0\n",
                             "\\CurrentControlSet\\Services\\Svc \"new\" 1 hhq new\\0\n"})
        EXPECT_NE(served.find(line), std::string::npos) << line << " in\n" << served;
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    const std::string listing = second_reader_listing(path);
    EXPECT_NE(listing.find("/ControlSet002/Services/Svc/v,SZ,hhq changed,"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/ControlSet002/Services/Svc/new,SZ,hhq new,"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/ControlSet001/Services/Svc/v,SZ,hhq first,"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("CurrentControlSet"), std::string::npos) << "the link is never stored:\n" << listing;
}

// The store itself: a link is listed in its sorted place, as the hive orders its keys, and only a subkey of
// the root under a name of its own can be linked, so that no key becomes its own ancestor.
TEST(HiveLinks, TheStoreListsALinkInItsSortedPlaceAndRefusesOneThatCouldLoop) {
    const std::string path = make_scratch_folder() + "/SYSTEM";
    make_hive(path, "SYSTEM", system_entries(SELECT_SECOND));
    std::string reason;
    const std::unique_ptr<HiveStore> store = HiveStore::open(path, true, &reason);
    ASSERT_TRUE(store) << reason;
    const hive_node_h root = store->root();
    const hive_node_h second = store->find_child(root, "ControlSet002");
    const hive_node_h services = store->find_child(second, "Services");
    ASSERT_TRUE(second && services);
    EXPECT_FALSE(store->add_root_link("CurrentControlSet", root)) << "the root itself";
    EXPECT_FALSE(store->add_root_link("CurrentControlSet", services)) << "a key deeper than the root's subkeys";
    EXPECT_FALSE(store->add_root_link("SELECT", second)) << "a name the root holds";
    EXPECT_TRUE(store->add_root_link("CurrentControlSet", second));
    EXPECT_FALSE(store->add_root_link("currentcontrolset", second)) << "a name already linked";
    std::vector<std::string> names;
    for (const HiveChild &child : store->children(root)) names.push_back(child.name);
    EXPECT_EQ(names, (std::vector<std::string>{"ControlSet001", "ControlSet002", "CurrentControlSet", "DriverDatabase",
                                               "Select"}));
    EXPECT_EQ(store->find_child(root, "CURRENTCONTROLSET"), second);
    EXPECT_TRUE(store->children(second).size() == 1 && store->children(second)[0].name == "Services")
        << "the link is the root's alone";
}

// A hive mounted below either name of the control set shows under both, whichever entry comes first.
TEST(HiveLinks, AHiveMountedBelowTheLinkOrItsControlSetShowsUnderBothNames) {
    for (const char *name : {"CurrentControlSet", "controlset002"}) {
        const std::string folder = make_scratch_folder();
        make_hive(folder + "/SYSTEM", "SYSTEM", system_entries(SELECT_SECOND));
        make_hive(folder + "/extra", "x", {text("", "v", "hhq extra")});
        load_registry({"HKLM\\SYSTEM\\" + std::string(name) + "\\Services\\Extra=" + folder + "/extra", folder + "/SYSTEM"});
        EXPECT_EQ(dump_machine_system(), "\\ControlSet001\\Services\\Svc \"v\" 1 hhq first\\0\n"
                                         "\\ControlSet002\\Services\\Extra \"v\" 1 hhq extra\\0\n"
                                         "\\ControlSet002\\Services\\Svc \"v\" 1 hhq second\\0\n"
                                         "\\CurrentControlSet\\Services\\Extra \"v\" 1 hhq extra\\0\n"
                                         "\\CurrentControlSet\\Services\\Svc \"v\" 1 hhq second\\0\n"
                                         "\\DriverDatabase \"v\" 1 x\\0\n"
                                         "\\Select \"Current\" 4 02000000\n")
            << name;
    }
}

uint32_t stored32(const std::string &bytes, size_t at) {
    uint32_t value;
    memcpy(&value, bytes.data() + at, 4);
    return value;
}
void store32(std::string *bytes, size_t at, uint32_t value) { memcpy(&(*bytes)[at], &value, 4); }

struct BadFileCase {
    const char *what;
    // Takes the bytes of a sound hive and returns the damaged ones, so each case differs from a
    // good file in one known way.
    std::string (*damage)(const std::string &hive);
    const char *reason;
};

std::string first_bytes(const std::string &hive) { return hive.substr(0, 1000); }
std::string wrong_checksum(const std::string &hive) {
    std::string out = hive;
    out[0x31] ^= 0x40;  // a letter of the file name
    return out;
}
// A base block that announces a bin more than the file holds, as a copy cut short after its last bin has.
std::string bins_cut(const std::string &hive) {
    std::string out = hive;
    store32(&out, 40, stored32(out, 40) + 4096);
    store32(&out, HIVE_BASE_BLOCK_CHECKSUM_OFFSET, hive_base_block_checksum(reinterpret_cast<const unsigned char *>(out.data())));
    return out;
}
std::string reg_text(const std::string &) { return "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n"; }

TEST(HiveInput, AFileThatIsNoHiveIsReportedWithItsReasonAndMountsNothing) {
    const BadFileCase CASES[] = {
        {"a .reg text named as a hive", reg_text, "not a hive file"},
        {"a base block cut short, with no log to take it from", first_bytes,
         "the file is shorter than a hive's 4096-byte base block (it has 1000 bytes)"},
    };
    const std::string folder = make_scratch_folder();
    make_hive(folder + "/good", "SOFTWARE", {text("Hhq", "v", "x")});
    const std::string good = read_file(folder + "/good");
    for (const BadFileCase &c : CASES) {
        const std::string path = folder + "/bad";
        write_file(path, c.damage(good));
        ::testing::internal::CaptureStderr();
        load_registry({"HKLM\\SOFTWARE=" + path});
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find(path), std::string::npos) << c.what << ": " << errors;
        EXPECT_NE(errors.find(c.reason), std::string::npos) << c.what << ": " << errors;
        EXPECT_EQ(registry_failed(), 1) << c.what;
        EXPECT_EQ(subkey_names(HKEY_LOCAL_MACHINE), std::vector<std::string>{}) << c.what;
    }
}

// As the format's other readers do: a base block that disagrees with the file is a warning, and the hive is
// read as far as it goes; such a hive is never written. A file cut short has lost what lay past the cut.
TEST(HiveInput, ABaseBlockThatDisagreesWithTheFileIsAWarningAndTheHiveIsRead) {
    struct WarningCase {
        const char *what;
        std::string (*damage)(const std::string &hive);
        const char *warning;
        int failed;
    };
    const WarningCase CASES[] = {
        {"a wrong checksum", wrong_checksum, "the base block's checksum is wrong", 0},
        {"bins cut short", bins_cut, "the file is cut short: its base block announces", 1},
    };
    const std::string folder = make_scratch_folder();
    std::vector<HiveEntry> entries;
    for (int i = 0; i < 200; ++i) entries.push_back(text("K" + std::to_string(i), "v", "hhq value " + std::to_string(i)));
    make_hive(folder + "/good", "SOFTWARE", entries);
    load_registry({"HKLM\\SOFTWARE=" + folder + "/good"});
    const std::string whole = dump_root(HKEY_LOCAL_MACHINE);
    const std::string good = read_file(folder + "/good");
    for (const WarningCase &c : CASES) {
        const std::string path = folder + "/damaged";
        write_file(path, c.damage(good));
        ::testing::internal::CaptureStderr();
        load_registry({"HKLM\\SOFTWARE=" + path});
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find("hivehound: " + path + ": " + c.warning), std::string::npos) << c.what << ": " << errors;
        EXPECT_NE(errors.find("; it is never written\n"), std::string::npos) << c.what << ": " << errors;
        EXPECT_EQ(registry_failed(), c.failed) << c.what;
        EXPECT_EQ(dump_root(HKEY_LOCAL_MACHINE), whole) << c.what;
        EXPECT_EQ(set_text(HKEY_LOCAL_MACHINE, "SOFTWARE\\K0", "v", "new"), ERROR_REGISTRY_CORRUPT) << c.what;
        RegFlushKey(HKEY_LOCAL_MACHINE);
        EXPECT_EQ(read_file(path), c.damage(good)) << c.what;
    }
}

TEST(HiveInput, AHiveWithDamagedBinsIsSearchedAsFarAsReadableAndNeverWritten) {
    const std::string path = make_scratch_folder() + "/damaged";
    std::vector<HiveEntry> entries;
    for (int i = 0; i < 400; ++i) entries.push_back(text("K" + std::to_string(i), "v", "hhq value " + std::to_string(i)));
    make_hive(path, "SOFTWARE", entries);
    std::string bytes = read_file(path);
    ASSERT_GT(bytes.size(), 4096u * 4);
    memcpy(&bytes[4096 * 3], "XXXX", 4);  // the third bin's signature
    write_file(path, bytes);
    ::testing::internal::CaptureStderr();
    load_registry({"HKLM\\SOFTWARE=" + path});
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(path + ": parts of this hive are damaged"), std::string::npos) << errors;
    EXPECT_EQ(registry_failed(), 0);
    EXPECT_NE(dump_root(HKEY_LOCAL_MACHINE).find("\\SOFTWARE\\K0 \"v\" 1 hhq value 0\\0\n"), std::string::npos);
    HKEY key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\K0", 0, KEY_ALL_ACCESS, &key), ERROR_REGISTRY_CORRUPT);
}


// Cells of the damage fixture, by their offsets in the file, as libhivex gives them.
struct DamageFixture {
    std::string bytes;
    size_t key = 0;        // key cell of \K
    size_t second = 0;     // key cell of \K\B
    size_t big_value = 0;  // value cell of K's "big"
};

const size_t BINS = 4096;
const uint32_t FAR_AWAY = 0x7FFFF000;

void damage_data_cell(DamageFixture *f) { store32(&f->bytes, f->big_value + 12, FAR_AWAY); }
void damage_subkey_entry(DamageFixture *f) { store32(&f->bytes, BINS + stored32(f->bytes, f->key + 32) + 16, FAR_AWAY); }
void damage_subkey_list(DamageFixture *f) { f->bytes[BINS + stored32(f->bytes, f->key + 32) + 4] = 'x'; }
void damage_value_entry(DamageFixture *f) { store32(&f->bytes, BINS + stored32(f->bytes, f->key + 44) + 8, FAR_AWAY); }
void damage_key_cell(DamageFixture *f) { f->bytes[f->second + 4] = 'x'; }

struct DamageCase {
    const char *what;
    void (*damage)(DamageFixture *);
    const char *report;                // the line on standard error, after "PATH: key \K: "
    std::vector<std::string> gone;     // what the dump lacks: lines that hold any of these
};

// Each entry that cannot be read costs itself alone: one line on standard error naming the key, status 1,
// and the walk goes on with the next entry.
TEST(HiveInput, AnEntryThatCannotBeReadIsReportedWithItsKeyAndPassedOver) {
    const DamageCase CASES[] = {
        {"a value whose data cell is damaged", damage_data_cell,
         "value \"big\" cannot be read: its data are damaged; it is passed over", {"\"big\""}},
        {"a subkey list entry that points outside the hive", damage_subkey_entry,
         "subkey 2 of 3 cannot be read (it points outside the hive); it is passed over", {"\\K\\B "}},
        {"a key cell whose signature is damaged", damage_key_cell,
         "subkey 2 of 3 cannot be read (it does not point to a key cell); it is passed over", {"\\K\\B "}},
        {"a subkey list that is no list", damage_subkey_list,
         "its subkey list cannot be read: it is not a list cell; its 3 subkeys are passed over",
         {"\\K\\A ", "\\K\\B ", "\\K\\C "}},
        {"a value list entry that points outside the hive", damage_value_entry,
         "value 2 of 3 cannot be read (it points outside the hive); it is passed over", {"\"big\""}},
    };
    const std::string folder = make_scratch_folder();
    const std::string sound = folder + "/sound";
    HiveEntry big{"K", "big", REG_BINARY, std::string(5000, 'x')};
    make_hive(sound, "SOFTWARE", {text("K\\A", "a", "hhq a"), text("K\\B", "b", "hhq b"), text("K\\C", "c", "hhq c"),
                                  text("K", "v1", "hhq one"), big, text("K", "v3", "hhq three")});
    DamageFixture fixture;
    fixture.bytes = read_file(sound);
    hive_h *hive = hivex_open(sound.c_str(), 0);
    ASSERT_NE(hive, nullptr);
    fixture.key = hivex_node_get_child(hive, hivex_root(hive), "K");
    fixture.second = hivex_node_get_child(hive, fixture.key, "B");
    fixture.big_value = hivex_node_get_value(hive, fixture.key, "big");
    hivex_close(hive);
    load_registry({"HKLM\\SOFTWARE=" + sound});
    const std::string whole = dump_root(HKEY_LOCAL_MACHINE);
    ASSERT_NE(whole.find("\\K\\B \"b\" 1 hhq b"), std::string::npos) << whole.substr(0, 500);

    for (const DamageCase &c : CASES) {
        DamageFixture damaged = fixture;
        c.damage(&damaged);
        const std::string path = folder + "/damaged";
        write_file(path, damaged.bytes);
        ::testing::internal::CaptureStderr();
        load_registry({"HKLM\\SOFTWARE=" + path});
        const std::string dump = dump_root(HKEY_LOCAL_MACHINE);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "hivehound: " + path + ": key \\K: " + c.report + "\n")
            << c.what;
        std::string expected;
        for (size_t at = 0; at < whole.size();) {
            const size_t end = whole.find('\n', at) + 1;
            const std::string line = whole.substr(at, end - at);
            bool lost = false;
            for (const std::string &gone : c.gone) lost = lost || line.find(gone) != std::string::npos;
            if (!lost) expected += line;
            at = end;
        }
        EXPECT_EQ(dump, expected) << c.what;
        EXPECT_EQ(registry_failed(), 1) << c.what;
    }
}

// Every key below `key`, one line per subkey and value, as the walk reads them: by RegEnumKeyExA and
// RegEnumValueA, or by the key's entries (registry_key_entries), the data asked for where `data_types` holds
// the type.
void list_entries(HKEY key, bool by_entries, uint64_t data_types, const std::string &path, std::string *out) {
    RegistryKeyEntries entries;
    if (by_entries) {
        ASSERT_EQ(registry_key_entries(key, &entries), 1);
    }
    for (DWORD index = 0;; ++index) {
        std::string name(70000, '\0');
        FILETIME time = {0, 0};
        if (by_entries) {
            RegistrySubkeyEntry entry;
            if (registry_key_subkey(&entries, index, &entry) != ERROR_SUCCESS) break;
            EXPECT_EQ(strlen(entry.name), entry.name_length);
            name.assign(entry.name, entry.name_length);
            time = entry.last_write_time;
        } else {
            DWORD name_size = static_cast<DWORD>(name.size());
            if (RegEnumKeyExA(key, index, &name[0], &name_size, nullptr, nullptr, nullptr, &time) != ERROR_SUCCESS)
                break;
            name.resize(name_size);
        }
        *out += path + "\\" + name + " @" + std::to_string(time.dwLowDateTime) + "\n";
        HKEY subkey;
        // As the walk opens it: from its entry, where the registry leaves that open to the name.
        LONG opened = by_entries ? registry_key_open_subkey(&entries, index, KEY_READ, &subkey) : ERROR_NOT_SUPPORTED;
        if (opened == ERROR_NOT_SUPPORTED) opened = RegOpenKeyExA(key, name.c_str(), 0, KEY_READ, &subkey);
        if (opened != ERROR_SUCCESS) continue;
        list_entries(subkey, by_entries, data_types, path + "\\" + name, out);
        RegCloseKey(subkey);
    }
    const DWORD CAPACITY = 1 << 20;
    std::vector<BYTE> data(CAPACITY);
    for (DWORD index = 0;; ++index) {
        std::string name(70000, '\0');
        DWORD type = REG_NONE, size = 0;
        LONG status;
        const BYTE *bytes = data.data();
        if (by_entries) {
            RegistryValueEntry entry;
            status = registry_key_value(&entries, index, data_types, 70000, CAPACITY, &entry);
            if (status != ERROR_SUCCESS) break;
            name.assign(entry.name, entry.name_length);
            type = entry.type;
            EXPECT_EQ(entry.data_read, static_cast<int>((data_types >> type) & 1)) << name;
            size = entry.data_size;
            bytes = entry.data;
        } else {
            DWORD name_size = static_cast<DWORD>(name.size());
            status = RegEnumValueA(key, index, &name[0], &name_size, nullptr, &type, nullptr, nullptr);
            if (status != ERROR_SUCCESS) break;
            if ((data_types >> type) & 1) {
                name_size = static_cast<DWORD>(name.size());
                size = CAPACITY;
                status = RegEnumValueA(key, index, &name[0], &name_size, nullptr, &type, data.data(), &size);
                if (status != ERROR_SUCCESS) break;
            }
            name.resize(name_size);
        }
        *out += path + " \"" + name + "\" " + std::to_string(type) + " " +
                std::string(reinterpret_cast<const char *>(bytes), size) + "\n";
    }
}

std::string listing(HKEY root, bool by_entries, uint64_t data_types) {
    std::string out;
    list_entries(root, by_entries, data_types, "", &out);
    return out;
}

// A key's entries are what the Reg* calls list, on every storage and through layered views: .reg files in
// either encoding, a hive, a hive mounted over .reg keys, the classes merged from the user's and the
// machine's; with data decoded on demand, texts without their terminator, names and data larger than the
// walk's buffers; after a change made through the key's handle; and on a damaged hive, whose report comes
// once, at the same step.
TEST(KeyEntries, EveryKeyListsWhatTheEnumerationCallsList) {
    const std::string folder = make_scratch_folder();
    const std::string hive = folder + "/software";
    make_hive(hive, "SOFTWARE",
              {text("Vendor\\App", "path", "C:\\hhq"), text("Classes\\.hhq", "", "hhq.file"),
               HiveEntry{"Vendor\\App", "count", REG_DWORD, std::string("\x07\0\0\0", 4)},
               HiveEntry{"Vendor\\App", "unended", REG_SZ, utf8_to_utf16le("no end")},
               HiveEntry{"Vendor", std::string(300, 'n'), REG_BINARY, std::string(6000, 'b')}});
    const std::string unicode = folder + "/user.reg";
    write_file(unicode, as_utf16_file("Windows Registry Editor Version 5.00\r\n\r\n"
                                      "[HKEY_CURRENT_USER\\Software\\Classes\\.hhq]\r\n\"user\"=\"mine\"\r\n\r\n"
                                      "[HKEY_CURRENT_USER\\Env]\r\n\"Path\"=hex(2):43,00,3a,00,00,00\r\n"
                                      "\"big\"=\"" + std::string(5000, 'x') + "\"\r\n"
                                      "\"" + std::string(400, 'l') + "\"=dword:00000001\r\n\r\n"));
    const std::string ansi = folder + "/machine.reg";
    write_file(ansi, "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Tree]\r\n\"t\"=\"from the file\"\r\n"
                     "\"bin\"=hex:01,02,03\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.hhq]\r\n\"m\"=\"machine\"\r\n");
    load_registry({unicode, ansi, "HKLM\\SOFTWARE=" + hive});
    const uint64_t STRINGS = (1u << REG_SZ) | (1u << REG_EXPAND_SZ), EVERY = ~uint64_t{0};
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT}) {
        for (uint64_t types : {STRINGS, EVERY}) {
            const std::string by_calls = listing(root, false, types);
            EXPECT_EQ(listing(root, true, types), by_calls);
            EXPECT_NE(by_calls.find('"'), std::string::npos) << by_calls;
        }
    }
    const std::string classes = listing(HKEY_CLASSES_ROOT, true, EVERY);
    for (const char *merged : {"\"user\" 1 mine", "\"m\" 1 machine", "\"\" 1 hhq.file"})
        EXPECT_NE(classes.find(merged), std::string::npos) << classes;

    // A change through the handle shows in the entries at once, in place.
    for (const char *path : {"Env", "Software\\Classes\\.hhq"}) {
        HKEY key;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE *>("changed"), 8), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    for (const char *path : {"Vendor\\App", "Vendor\\Tree"}) {
        HKEY key;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string("SOFTWARE\\") + path).c_str(), 0, KEY_ALL_ACCESS,
                                &key), ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(key, path[7] == 'A' ? "path" : "t", 0, REG_SZ,
                                 reinterpret_cast<const BYTE *>("changed"), 8), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT}) {
        const std::string by_calls = listing(root, false, EVERY);
        EXPECT_EQ(listing(root, true, EVERY), by_calls);
    }
    const std::string changed = listing(HKEY_LOCAL_MACHINE, true, EVERY) + listing(HKEY_CURRENT_USER, true, EVERY);
    for (const char *line : {"\\Env \"Path\" 1 changed", "\\Vendor\\App \"path\" 1 changed",
                             "\\Vendor\\Tree \"t\" 1 changed", "\\Classes\\.hhq \"Path\" 1 changed"})
        EXPECT_NE(changed.find(line), std::string::npos) << line << "\n" << changed;
    registry_seam_reset();  // nothing of the changes is committed

    const std::string damaged = folder + "/damaged";
    HiveEntry big{"K", "big", REG_BINARY, std::string(5000, 'x')};
    make_hive(damaged, "SOFTWARE", {text("K", "v1", "hhq one"), big, text("K", "v3", "hhq three")});
    std::string bytes = read_file(damaged);
    hive_h *opened = hivex_open(damaged.c_str(), 0);
    ASSERT_NE(opened, nullptr);
    const size_t big_value = hivex_node_get_value(opened, hivex_node_get_child(opened, hivex_root(opened), "K"), "big");
    hivex_close(opened);
    store32(&bytes, big_value + 12, FAR_AWAY);  // its data cell
    write_file(damaged, bytes);
    std::string reports[2], listings[2];
    for (int by_entries = 0; by_entries < 2; by_entries++) {
        load_registry({"HKLM\\SOFTWARE=" + damaged});
        ::testing::internal::CaptureStderr();
        listings[by_entries] = listing(HKEY_LOCAL_MACHINE, by_entries, EVERY);
        reports[by_entries] = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(listings[1], listings[0]);
    EXPECT_EQ(reports[1], reports[0]);
    EXPECT_NE(reports[0].find("value \"big\" cannot be read"), std::string::npos) << reports[0];
    EXPECT_NE(listings[0].find("\"v3\" 1 hhq three"), std::string::npos) << listings[0];
}

// A damaged hive may hold two subkeys of one name. The walk opens each from its entry as the open by the
// name that was just listed opens it, so it sees both keys as the enumeration calls see them.
TEST(KeyEntries, TwoSubkeysOfOneNameOpenFromTheirEntriesAsByName) {
    const std::string folder = make_scratch_folder();
    const std::string hive = folder + "/twins";
    make_hive(hive, "SOFTWARE", {text("D\\hhqtwinA", "v", "first"), text("D\\hhqtwinB", "v", "second")});
    std::string bytes = read_file(hive);
    const size_t at = bytes.find("hhqtwinB");
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(bytes.find("hhqtwinB", at + 1), std::string::npos);
    bytes[at + 7] = 'A';
    write_file(hive, bytes);
    load_registry({"HKLM\\SOFTWARE=" + hive});
    const uint64_t EVERY = ~uint64_t{0};
    const std::string by_calls = listing(HKEY_LOCAL_MACHINE, false, EVERY);
    EXPECT_EQ(listing(HKEY_LOCAL_MACHINE, true, EVERY), by_calls);
    for (const char *line : {"\\D\\hhqtwinA \"v\" 1 first", "\\D\\hhqtwinA \"v\" 1 second"})
        EXPECT_NE(by_calls.find(line), std::string::npos) << line << "\n" << by_calls;
}

// Everything a walk sees of the store below `node`, read through the store's own calls, one line per key and
// value, each unreadable value reported as the walk reports it.
void list_store(const HiveStore &store, hive_node_h node, const std::string &path, std::string *out) {
    *out += path + " @" + std::to_string(store.node_time(node)) + "\n";
    for (const HiveChild &child : store.children(node)) list_store(store, child.node, path + "\\" + child.name, out);
    HiveValue value;
    for (const HiveValueRef &ref : store.values(node)) {
        size_t size = 0;
        if (!store.read(ref, SIZE_MAX, &value, &size)) {
            store.report_unreadable_value(node, ref);
            continue;
        }
        *out += path + " \"" + value.name + "\" " + std::to_string(value.type) + " " + value.data + "\n";
    }
}

// Threads that walk one store at once each see what one walk alone sees, and a damaged entry found by all
// of them is still said once.
TEST(HiveThreads, ReadersOnManyThreadsSeeWhatOneSeesAndDamageIsSaidOnce) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/threads";
    std::vector<HiveEntry> entries;
    for (int i = 0; i < 60; ++i) {
        const std::string key = "K" + std::to_string(i % 12) + "\\S" + std::to_string(i);
        entries.push_back(text(key, "v", "hhq value " + std::to_string(i)));
        entries.push_back(HiveEntry{key, "n\xC3\xA9", REG_DWORD, std::string("\x01\x02\x03\x04", 4)});
    }
    entries.push_back(HiveEntry{"K0", "big", REG_BINARY, std::string(5000, 'x')});
    make_hive(path, "SOFTWARE", entries);
    std::string bytes = read_file(path);
    hive_h *hive = hivex_open(path.c_str(), 0);
    ASSERT_NE(hive, nullptr);
    const hive_value_h big = hivex_node_get_value(hive, hivex_node_get_child(hive, hivex_root(hive), "K0"), "big");
    hivex_close(hive);
    store32(&bytes, big + 12, 0x7FFFF000);  // its data cell
    write_file(path, bytes);

    std::string reason;
    const std::unique_ptr<HiveStore> store = HiveStore::open(path, true, &reason);
    ASSERT_TRUE(store) << reason;
    const unsigned THREADS = 8;
    std::vector<std::string> listings(THREADS);
    ::testing::internal::CaptureStderr();
    {
        std::vector<std::thread> readers;
        for (unsigned i = 0; i < THREADS; ++i)
            readers.emplace_back([&, i] { list_store(*store, store->root(), "", &listings[i]); });
        for (std::thread &reader : readers) reader.join();
    }
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors, "hivehound: " + path + ": key \\K0: value \"big\" cannot be read: its data are damaged; it is "
                      "passed over\n");
    std::string alone;
    list_store(*store, store->root(), "", &alone);
    EXPECT_NE(alone.find("\\K3\\S51 \"v\" 1 hhq value 51"), std::string::npos) << alone.substr(0, 400);
    EXPECT_EQ(alone.find("\"big\""), std::string::npos);
    for (const std::string &listing : listings) {
        // A thread that met the damage before another reported it read past it the same way.
        EXPECT_EQ(listing, alone);
    }
}

void collect_report(void *reports, const char *report, size_t size) {
    static_cast<std::vector<std::string> *>(reports)->emplace_back(report, size);
}

// A reader with a report sink says nothing of the damage it meets, and leaves nothing out of later lists
// for it: each report is said when it is delivered, in the order of delivery, once however often it was
// met; only then is the damaged value left out.
TEST(HiveThreads, ReportsOfAReaderWithASinkAreSaidWhenDeliveredInThatOrder) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/deferred";
    make_hive(path, "SOFTWARE", {HiveEntry{"K0", "big", REG_BINARY, std::string(5000, 'x')}, text("K0", "v", "hhq 0"),
                                 HiveEntry{"K1", "huge", REG_BINARY, std::string(6000, 'y')}, text("K1", "v", "hhq 1")});
    std::string bytes = read_file(path);
    hive_h *hive = hivex_open(path.c_str(), 0);
    ASSERT_NE(hive, nullptr);
    for (const char *key_and_value : {"K0/big", "K1/huge"}) {
        const std::string key(key_and_value, 2);
        const hive_node_h node = hivex_node_get_child(hive, hivex_root(hive), key.c_str());
        store32(&bytes, hivex_node_get_value(hive, node, key_and_value + 3) + 12, 0x7FFFF000);  // its data cell
    }
    hivex_close(hive);
    write_file(path, bytes);
    std::string reason;
    const std::unique_ptr<HiveStore> store = HiveStore::open(path, true, &reason);
    ASSERT_TRUE(store) << reason;

    std::vector<std::string> reports;
    std::string first, second;
    ::testing::internal::CaptureStderr();
    registry_set_report_sink(collect_report, &reports);
    list_store(*store, store->root(), "", &first);
    list_store(*store, store->root(), "", &second);
    registry_set_report_sink(nullptr, nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(reports.size(), 4u);  // each damaged value, met by both listings
    EXPECT_EQ(first, second);

    ::testing::internal::CaptureStderr();
    for (size_t i : {1, 0, 3, 2}) registry_report_deliver(reports[i].data(), reports[i].size());
    const std::string line = "hivehound: " + path + ": key \\";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              line + "K1: value \"huge\" cannot be read: its data are damaged; it is passed over\n" + line +
                  "K0: value \"big\" cannot be read: its data are damaged; it is passed over\n");
    ::testing::internal::CaptureStderr();
    std::string after;
    list_store(*store, store->root(), "", &after);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // left out now, and said already
    EXPECT_EQ(after, first);
    EXPECT_NE(after.find("\\K1 \"v\" 1 hhq 1"), std::string::npos) << after;
}

// A dirty hive in `folder` as Windows leaves one: NTUSER.DAT holds `old_entries`, and its logs (named in
// small letters, as a copy from a case-insensitive disk may have them) hold the changes that make it
// `old_entries` with `changes` applied. Returns the primary's path; *newer gets a clean hive of the result.
std::string make_dirty_hive(const std::string &folder, const std::vector<HiveEntry> &old_entries,
                            const std::vector<HiveEntry> &changes, const DirtyHiveOptions &options, std::string *newer) {
    const std::string old_path = folder + "/old.hive";
    *newer = folder + "/new.hive";
    make_hive(old_path, "NTUSER.DAT", old_entries);
    write_file(*newer, read_file(old_path));
    hive_h *hive = hivex_open(newer->c_str(), HIVEX_OPEN_WRITE);
    for (const HiveEntry &change : changes) {
        std::string raw = change.raw;
        hive_set_value value{const_cast<char *>(change.name.c_str()), hive_t_REG_NONE, raw.size(), &raw[0]};
        hive_type_set(&value.t, change.type);
        hivex_node_set_value(hive, make_key(hive, change.key), &value, 0);
    }
    hivex_commit(hive, nullptr, 0);
    hivex_close(hive);
    DirtyHive dirty;
    std::string error;
    if (!dirty_hive_make(read_file(old_path), read_file(*newer), options, &dirty, &error)) ADD_FAILURE() << error;
    const std::string primary = folder + "/NTUSER.DAT";
    write_file(primary, dirty.primary);
    for (const DirtyLog &log : dirty.logs) {
        std::string suffix = log.suffix;
        for (char &c : suffix) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (!log.bytes.empty()) write_file(primary + "." + suffix, log.bytes);
    }
    return primary;
}

std::string dump_of(const std::string &hive) {
    load_registry({hive});
    return dump_root(HKEY_CURRENT_USER);
}

// As Windows loads a dirty hive: its logs replayed (in memory; the files are only read), with one line that
// says what was applied; --no-logs shows the file as it is, and never writes it. A write after a whole
// replay commits the recovered hive as a clean primary, and leaves the logs as they are.
TEST(HiveLogs, ADirtyHiveIsReadWithItsLogsAndWrittenBackClean) {
    const std::string folder = make_scratch_folder();
    std::string newer;
    DirtyHiveOptions options;
    options.entries = 3;
    options.split = true;
    const std::string path = make_dirty_hive(folder, {text("K", "v", "hhq old"), text("K", "w", "hhq kept")},
                                             {text("K", "v", "hhq new"), text("K\\Added", "a", "hhq added")}, options, &newer);
    const std::string as_filed = dump_of(folder + "/old.hive"), recovered = dump_of(newer);
    ASSERT_NE(as_filed, recovered);
    const std::string log1 = read_file(path + ".log1"), log2 = read_file(path + ".log2");

    ::testing::internal::CaptureStderr();
    load_registry({path});
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find("hivehound: " + path + ": dirty hive: its transaction logs were applied: NTUSER.DAT.log2 (2 entries, "),
              0u) << errors;
    EXPECT_NE(errors.find(", NTUSER.DAT.log1 (1 entry, "), std::string::npos) << errors;
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), recovered);
    EXPECT_EQ(registry_failed(), 0);

    registry_use_transaction_logs(0);
    ::testing::internal::CaptureStderr();
    load_registry({path});
    errors = ::testing::internal::GetCapturedStderr();
    registry_use_transaction_logs(1);
    EXPECT_NE(errors.find("which --no-logs leaves out; it is searched as it is, and never written"), std::string::npos)
        << errors;
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), as_filed);
    EXPECT_EQ(set_text(HKEY_CURRENT_USER, "K", "w", "hhq no"), ERROR_REGISTRY_CORRUPT);

    ::testing::internal::CaptureStderr();
    load_registry({path});
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(set_text(HKEY_CURRENT_USER, "K", "w", "hhq changed"), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
    EXPECT_EQ(read_file(path + ".log1"), log1);
    EXPECT_EQ(read_file(path + ".log2"), log2);
    const std::string written = read_file(path);
    EXPECT_EQ(written.substr(4, 4), written.substr(8, 4)) << "a clean primary";
    ::testing::internal::CaptureStderr();
    load_registry({path});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a clean primary's logs are not looked at";
    std::string expected = recovered;
    expected.replace(expected.find("hhq kept"), 8, "hhq changed");
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), expected);
}

TEST(HiveLogs, AReplayThatStopsEarlyIsSearchedAsFarAsItGotAndNeverWritten) {
    const std::string folder = make_scratch_folder();
    std::string newer;
    DirtyHiveOptions options;
    options.entries = 3;
    options.bad_hash_entry = 2;
    const std::string path = make_dirty_hive(folder, {text("K", "v", "hhq old")}, {text("K", "v", "hhq new")}, options, &newer);
    const std::string primary = read_file(path);
    ::testing::internal::CaptureStderr();
    load_registry({path});
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find(path + ": dirty hive: the replay of its transaction logs stopped early: "), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("; applied before that: NTUSER.DAT.log1 (1 entry, "), std::string::npos) << errors;
    EXPECT_NE(errors.find("; it is searched as far as it was recovered, and never written\n"), std::string::npos) << errors;
    EXPECT_EQ(set_text(HKEY_CURRENT_USER, "K", "v", "hhq mine"), ERROR_REGISTRY_CORRUPT);
    RegFlushKey(HKEY_CURRENT_USER);
    EXPECT_EQ(read_file(path), primary);
}

// A chain of keys deeper than the registry allows, as a damaged hive whose key is its own descendant
// seems to the walk: keys are opened down to 512 levels below the root and no further.
TEST(HiveInput, KeysDeeperThanTheRegistryNestsAreNotOpened) {
    const std::string path = make_scratch_folder() + "/NTUSER.DAT";
    std::string chain = "k";
    // The chain starts with one key and gains 599, so it is 600 levels deep and runs well past the
    // limit of 512.
    for (int level = 1; level < 600; ++level) chain += "\\k";
    // An empty name with REG_NONE makes the keys alone, without any value.
    make_hive(path, "NTUSER.DAT", {HiveEntry{chain, "", REG_NONE, ""}});
    load_registry({path});
    HKEY key = HKEY_CURRENT_USER;
    int depth = 0;
    // Each successful open goes one level down and counts it. The key before it is closed once its
    // child is open, except for the predefined root, which was never opened here.
    for (HKEY child; RegOpenKeyExA(key, "k", 0, KEY_READ, &child) == ERROR_SUCCESS; ++depth) {
        if (key != HKEY_CURRENT_USER) RegCloseKey(key);
        key = child;
    }
    EXPECT_EQ(depth, 512);
}

struct TextCase {
    const char *what;
    HiveEntry entry;
    const char *dump;  // of HKEY_CURRENT_USER
};

TEST(HiveText, StoredTextsAndNamesAreServedAsUtf8AndOtherDataAsStored) {
    const TextCase CASES[] = {
        {"UTF-16LE text with a letter and a pair of surrogates", text("K", "v", "\xC3\xA9 \xF0\x9F\x98\x80"),
         "\\K \"v\" 1 \xC3\xA9 \xF0\x9F\x98\x80\\0\n"},
        {"a Latin-1 key and value name", text("caf\xC3\xA9", "n\xC3\xA9", "x"), "\\caf\xC3\xA9 \"n\xC3\xA9\" 1 x\\0\n"},
        {"an odd byte count: the text before the odd last byte, as Windows reads it",
         HiveEntry{"K", "v", REG_SZ, stored_text("hhq") + "x"}, "\\K \"v\" 1 hhq\\0\n"},
        {"a list of texts", HiveEntry{"K", "m", REG_MULTI_SZ, utf8_to_utf16le(std::string("a\0b\0\0", 5))},
         "\\K \"m\" 7 a\\0b\\0\\0\n"},
        {"a list of an odd byte count, likewise",
         HiveEntry{"K", "m", REG_MULTI_SZ, utf8_to_utf16le(std::string("a\0b\0\0", 5)) + "x"},
         "\\K \"m\" 7 a\\0b\\0\\0\n"},
        {"REG_NONE without data", HiveEntry{"K", "n", REG_NONE, ""}, "\\K \"n\" 0 \n"},
        {"an expandable text keeps its type", HiveEntry{"K", "e", REG_EXPAND_SZ, stored_text("%P%")},
         "\\K \"e\" 2 %P%\\0\n"},
        {"a number is served as stored", HiveEntry{"K", "d", REG_DWORD, std::string("\x2a\0\0\0", 4)},
         "\\K \"d\" 4 2a000000\n"},
        {"a type number of an application's own is kept", HiveEntry{"K", "x", 0x20007, "ab"},
         "\\K \"x\" 131079 6162\n"},
    };
    for (const TextCase &c : CASES) {
        const std::string path = make_scratch_folder() + "/NTUSER.DAT";
        make_hive(path, "NTUSER.DAT", {c.entry});
        load_registry({path});
        EXPECT_EQ(dump_root(HKEY_CURRENT_USER), c.dump) << c.what;
    }
}

// A value is found by its name, without regard to case, in every key: also in one of more values than
// libhivex lists (110,000), where its lookup fails; and the value's file is named for --json.
TEST(HiveText, AValueIsFoundByNameAlsoInAKeyOfMoreValuesThanLibhivexLists) {
    const std::string path = make_scratch_folder() + "/NTUSER.DAT";
    make_hive(path, "NTUSER.DAT", {text("Plain", "only", "hhq only"), HiveEntry{"Big", "", REG_NONE, ""}});
    const size_t MANY = 110001;
    {
        hive_h *hive = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
        ASSERT_NE(hive, nullptr);
        std::vector<std::string> names;
        std::vector<hive_set_value> values(MANY);
        char data[4] = {1, 2, 3, 4};
        for (size_t i = 0; i < MANY; ++i) names.push_back("Name" + std::to_string(i));
        for (size_t i = 0; i < MANY; ++i) values[i] = hive_set_value{&names[i][0], hive_t_REG_DWORD, 4, data};
        const hive_node_h big = hivex_node_get_child(hive, hivex_root(hive), "Big");
        ASSERT_EQ(hivex_node_set_values(hive, big, MANY, values.data(), 0), 0);
        ASSERT_EQ(hivex_commit(hive, nullptr, 0), 0);
        hivex_close(hive);
    }
    std::string reason;
    const std::unique_ptr<HiveStore> store = HiveStore::open(path, true, &reason);
    ASSERT_TRUE(store) << reason;
    const hive_node_h big = store->find_child(store->root(), "BIG");
    const hive_node_h plain = store->find_child(store->root(), "plain");
    ASSERT_TRUE(big && plain);
    EXPECT_EQ(store->values(big).size(), MANY);
    HiveValue value;
    ASSERT_TRUE(store->lookup(big, "name110000", &value));
    EXPECT_EQ(value.name, "Name110000");
    EXPECT_EQ(value.data, std::string("\x01\x02\x03\x04", 4));
    EXPECT_TRUE(store->holds_value(plain, "ONLY"));
    EXPECT_FALSE(store->holds_value(big, "only"));

    load_registry({path});
    HKEY handle;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Big", 0, KEY_READ, &handle), ERROR_SUCCESS);
    const char *origin = registry_value_origin(handle, "NAME7");
    EXPECT_EQ(origin ? std::string(origin) : "(none)", path);
    RegCloseKey(handle);
}

// The walk sees such a text whole, with the default types and with --types=sz alike, and a change of it is
// refused rather than dropping the odd byte.
TEST(HiveText, AnOddLengthTextIsSearchedAsItsWholeTextAndNeverRewritten) {
    const std::string path = make_scratch_folder() + "/NTUSER.DAT";
    make_hive(path, "NTUSER.DAT", {HiveEntry{"K", "v", REG_SZ, stored_text("hhqodd") + "x"}});
    const std::string before = read_file(path);
    for (uint32_t value_types : {0u, static_cast<uint32_t>(VALUE_TYPE_SZ)}) {
        load_registry({path});
        SearchSettings settings = {};
        settings.pattern = regcompile("qodd$");
        settings.search_data = 1;
        settings.replace_data = 1;
        settings.replacement = "new";
        settings.value_types = value_types;
        SearchState state = search_state_start(&settings);
        ::testing::internal::CaptureStdout();
        const int count = SearchKey(HKEY_CURRENT_USER, &state, "");
        fflush(stdout);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  "\\K\\v: hhqodd\nFailed with error: The data is invalid.\n\n") << "types " << value_types;
        EXPECT_EQ(count, 1);
        EXPECT_EQ(state.failed, 1);
        free(settings.pattern);
        EXPECT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
        EXPECT_EQ(read_file(path), before);
    }
}

struct RefusedWriteCase {
    const char *what;
    std::string raw;  // the stored text that the write would replace
};

TEST(HiveWrite, AStoredTextThatWouldNotComeBackByteForByteIsNeverRewritten) {
    // Each text would change on the way to UTF-8 and back. The surrogate cases hold D83D followed
    // by "q", and DE00 with no high surrogate before it; neither half has a UTF-8 form of its own.
    const RefusedWriteCase CASES[] = {
        {"an odd byte count", std::string("h\0h\0q", 5)},
        {"no terminator", std::string("h\0h\0q\0", 6)},
        {"an unpaired high surrogate", std::string("h\0\x3d\xd8q\0\0\0", 8)},
        {"an unpaired low surrogate", std::string("h\0\x00\xdeq\0\0\0", 8)},
    };
    for (const RefusedWriteCase &c : CASES) {
        const std::string path = make_scratch_folder() + "/NTUSER.DAT";
        // The second value is sound and lies in the same key, to show that the refusal concerns
        // one value and not the key.
        make_hive(path, "NTUSER.DAT", {HiveEntry{"K", "v", REG_SZ, c.raw}, text("K", "ok", "hhq")});
        const std::string before = read_file(path);
        load_registry({path});
        // The new text is harmless; it is the stored one that causes the refusal.
        EXPECT_EQ(set_text(HKEY_CURRENT_USER, "K", "v", "new"), ERROR_INVALID_DATA) << c.what;
        // The refused write has left nothing to commit, so the flush succeeds and the file must
        // stay the same to the byte.
        EXPECT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
        EXPECT_EQ(read_file(path), before) << c.what;
        EXPECT_EQ(set_text(HKEY_CURRENT_USER, "K", "ok", "hhq new"), ERROR_SUCCESS) << c.what << ": a sound text";
    }
    char text_of_status[256] = "";
    // The status also needs a message of its own, as callers print errors through FormatMessageA.
    EXPECT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_INVALID_DATA, 0, text_of_status,
                             sizeof text_of_status, nullptr), 0u);
    EXPECT_STREQ(text_of_status, "The data is invalid.\n");
}

TEST(HiveWrite, ChangesStayInMemoryUntilACommitAndThenReachTheFileWhole) {
    const std::string path = make_scratch_folder() + "/NTUSER.DAT";
    make_hive(path, "NTUSER.DAT", {text("K", "a", "hhq a"), text("K", "b", "hhq b"), text("K\\Sub", "c", "hhq c")});
    // The mode is set to 0640 so that a file newly created with default permissions would show up
    // in the check after the commit.
    chmod(path.c_str(), 0640);
    const std::string before = read_file(path);
    load_registry({path});
    ASSERT_EQ(set_text(HKEY_CURRENT_USER, "K", "a", "hhq \xC3\xA9 changed"), ERROR_SUCCESS);
    ASSERT_EQ(set_text(HKEY_CURRENT_USER, "K\\Sub", "new", "hhq added"), ERROR_SUCCESS);
    // Reads already see the new texts at this point, as the next check shows, although the file
    // has not changed by a byte.
    EXPECT_EQ(read_file(path), before) << "accepted changes wait for the commit";
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "\\K\\Sub \"c\" 1 hhq c\\0\n\\K\\Sub \"new\" 1 hhq added\\0\n"
                                            "\\K \"a\" 1 hhq \xC3\xA9 changed\\0\n\\K \"b\" 1 hhq b\\0\n");
    ASSERT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
    EXPECT_EQ(registry_failed(), 0);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // The listing comes from a program that shares no state with this process, so it can only show
    // what reached the file.
    const std::string listing = second_reader_listing(path);
    // (reglookup shows only ASCII texts as text; the letter is checked by reading the hive again below.)
    for (const char *line : {"/K/a,SZ,h%00h%00q%00 %00%E9%00 %00c%00h%00a%00n%00g%00e%00d%00%00%00,", "/K/b,SZ,hhq b,", "/K/Sub/c,SZ,hhq c,", "/K/Sub/new,SZ,hhq added,"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << " in\n" << listing;
    // Loading again drops what this process held in memory, so the same dump must now come from
    // the file alone.
    load_registry({path});
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "\\K\\Sub \"c\" 1 hhq c\\0\n\\K\\Sub \"new\" 1 hhq added\\0\n"
                                            "\\K \"a\" 1 hhq \xC3\xA9 changed\\0\n\\K \"b\" 1 hhq b\\0\n");
}

uint64_t filetime_of(time_t seconds) { return (static_cast<uint64_t>(seconds) + 11644473600ull) * 10000000ull; }

// As Windows does: a commit sets the last-write time of each key whose values it changed, and the base block's
// last-written time, and writes a clean primary (equal sequence numbers, a right checksum).
TEST(HiveWrite, ACommitStampsItsTimeOnEachChangedKeyAndOnTheBaseBlock) {
    const std::string path = make_scratch_folder() + "/NTUSER.DAT";
    make_hive(path, "NTUSER.DAT", {text("K", "a", "hhq a"), text("Other", "b", "hhq b")});
    hive_h *hive = hivex_open(path.c_str(), 0);
    ASSERT_NE(hive, nullptr);
    const int64_t untouched = hivex_node_timestamp(hive, hivex_node_get_child(hive, hivex_root(hive), "Other"));
    hivex_close(hive);
    load_registry({path});
    const uint64_t before = filetime_of(time(nullptr) - 1);
    ASSERT_EQ(set_text(HKEY_CURRENT_USER, "K", "a", "hhq changed"), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
    const uint64_t after = filetime_of(time(nullptr) + 1);

    hive = hivex_open(path.c_str(), 0);
    ASSERT_NE(hive, nullptr) << "the new file's checksum is right";
    const uint64_t changed = static_cast<uint64_t>(hivex_node_timestamp(hive, hivex_node_get_child(hive, hivex_root(hive), "K")));
    EXPECT_GE(changed, before);
    EXPECT_LE(changed, after);
    EXPECT_EQ(hivex_node_timestamp(hive, hivex_node_get_child(hive, hivex_root(hive), "Other")), untouched);
    const uint64_t written = static_cast<uint64_t>(hivex_last_modified(hive));
    EXPECT_GE(written, before);
    EXPECT_LE(written, after);
    hivex_close(hive);
    const std::string bytes = read_file(path);
    EXPECT_EQ(bytes.substr(4, 4), bytes.substr(8, 4)) << "equal sequence numbers";
    EXPECT_EQ(hive_base_block_checksum(reinterpret_cast<const unsigned char *>(bytes.data())),
              stored32(bytes, HIVE_BASE_BLOCK_CHECKSUM_OFFSET));
}

TEST(HiveWrite, DataThatWouldNotReadBackAsWrittenAreRefused) {
    const std::string path = make_scratch_folder() + "/NTUSER.DAT";
    // The blob of 20,000 bytes is above the limit for one value. It blocks writes to its whole
    // key, even of the short text "t" beside it, because a change stores all values of the key
    // again.
    make_hive(path, "NTUSER.DAT",
              {text("K", "v", "hhq"), HiveEntry{"Big", "blob", REG_BINARY, std::string(20000, 'z')}, text("Big", "t", "x")});
    load_registry({path});
    EXPECT_EQ(set_text(HKEY_CURRENT_USER, "Big", "t", "y"), ERROR_NOT_SUPPORTED)
        << "libhivex would store the key's large value again, in one cell";
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // 16,344 bytes is the largest value accepted, and one byte more is refused. The two sizes test
    // both sides of that edge.
    const std::string largest(16344, 'b'), larger(16345, 'b');
    EXPECT_EQ(RegSetValueExA(key, "bin", 0, REG_BINARY, reinterpret_cast<const BYTE *>(largest.data()), 16344),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, "bin", 0, REG_BINARY, reinterpret_cast<const BYTE *>(larger.data()), 16345),
              ERROR_NOT_SUPPORTED);
    // The limit counts stored bytes and not the caller's: this text has 8,173 bytes with its
    // terminator in UTF-8, but its UTF-16 form is 2 bytes above 16,344.
    const std::string long_text(8172, 'x');  // 8,173 UTF-16 code units with the terminator: 16,346 bytes
    EXPECT_EQ(set_text(HKEY_CURRENT_USER, "K", "v", long_text), ERROR_NOT_SUPPORTED);
    // E9 opens a three-byte sequence in UTF-8, but a space follows it, so the text is not valid
    // UTF-8.
    EXPECT_EQ(set_text(HKEY_CURRENT_USER, "K", "v", "caf\xE9 in Latin-1"), ERROR_NO_UNICODE_TRANSLATION)
        << "a byte that is not UTF-8 has no UTF-16 form";
    RegCloseKey(key);
}

struct BlockedCase {
    const char *what;
    void (*block)(const std::string &path);
    const char *note;  // on standard error at loading, or ""
    LONG refusal;      // what each write fails with
};

void make_read_only(const std::string &path) { chmod(path.c_str(), 0444); }
void add_hard_link(const std::string &path) { link(path.c_str(), (path + ".other-name").c_str()); }
void make_dirty(const std::string &path) {
    std::string bytes = read_file(path);
    // A hive counts as dirty when its two sequence numbers differ, and raising only the first
    // makes them differ.
    bytes[4] = static_cast<char>(bytes[4] + 1);  // the first sequence number, checksum mended
    uint32_t checksum = 0;
    // XORs the 127 little-endian words before offset 0x1FC, where the sum itself is stored. Bytes
    // 01 02 03 04 give the word 0x04030201. Without the new sum the hive would be refused as
    // unsound instead of being loaded as dirty.
    for (size_t at = 0; at < 0x1FC; at += 4) {
        uint32_t word = 0;
        for (int i = 3; i >= 0; --i) word = word << 8 | static_cast<unsigned char>(bytes[at + i]);
        checksum ^= word;
    }
    for (int i = 0; i < 4; ++i) bytes[0x1FC + i] = static_cast<char>(checksum >> (8 * i));
    write_file(path, bytes);
}

TEST(HiveWrite, AHiveThatMayNotBeWrittenServesReadsAndDeniesEveryWrite) {
    const BlockedCase CASES[] = {
        {"a file without write permission", make_read_only, "", ERROR_ACCESS_DENIED},
        {"a dirty hive without logs", make_dirty, "the hive's transaction logs hold changes not yet in the file",
         ERROR_REGISTRY_CORRUPT},
        {"a hive with another hard link, which a new file would leave with the old hive", add_hard_link,
         "has other hard links, which a new file would leave with the old hive", ERROR_ACCESS_DENIED},
    };
    for (const BlockedCase &c : CASES) {
        const std::string path = make_scratch_folder() + "/NTUSER.DAT";
        make_hive(path, "NTUSER.DAT", {text("K", "v", "hhq"), text("", "top", "hhq")});
        c.block(path);
        const std::string before = read_file(path);
        ::testing::internal::CaptureStderr();
        load_registry({path});
        const std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find(c.note), std::string::npos) << c.what << ": " << errors;
        EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "\\K \"v\" 1 hhq\\0\n \"top\" 1 hhq\\0\n") << c.what;
        HKEY key;
        EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_ALL_ACCESS, &key), c.refusal) << c.what;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_READ | 0x0002, &key), c.refusal) << c.what;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_READ, &key), ERROR_SUCCESS) << c.what;
        EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>("x"), 2), c.refusal) << c.what;
        RegCloseKey(key);
        EXPECT_EQ(RegSetValueExA(HKEY_CURRENT_USER, "top", 0, REG_SZ, reinterpret_cast<const BYTE *>("x"), 2),
                  c.refusal) << c.what;
        RegFlushKey(HKEY_CURRENT_USER);
        EXPECT_EQ(read_file(path), before) << c.what;
        EXPECT_EQ(registry_failed(), 0) << c.what;
    }
}

// libhivex's own commit, as another program makes it: value `name` of key K set to `data`, the file
// truncated and rewritten in place.
bool rewrite_in_place(const std::string &path, const char *name, const std::string &data) {
    hive_h *other = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
    if (!other) return false;
    std::string raw = stored_text(data);
    hive_set_value value{const_cast<char *>(name), hive_t_REG_SZ, raw.size(), &raw[0]};
    const bool ok = hivex_node_set_value(other, hivex_node_get_child(other, hivex_root(other), "K"), &value, 0) == 0 &&
                    hivex_commit(other, nullptr, 0) == 0;
    hivex_close(other);
    return ok;
}

// Runs `steps` as a run of its own, in a child: the hive at `path` loaded, commits left to RegFlushKey, and
// standard error in `errors_file`. A commit that fails there makes the child's exit status 1, which the test
// program must not inherit. `steps` returns 0 when every step went as expected. Returns what the child said
// on standard error; the child's status is checked.
std::string run_in_child(const std::string &path, const std::string &errors_file, const std::function<int()> &steps) {
    const pid_t run = fork();
    if (run == 0) {
        if (!freopen(errors_file.c_str(), "w", stderr)) _exit(2);
        load_registry({path});
        commit_policy_set_interval_ms(60 * 1000);
        const int result = steps();
        fflush(stderr);
        _exit(result);
    }
    int status = 0;
    waitpid(run, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return read_file(errors_file);
}

// In a child: a commit that meets a conflict fails the run, which shows in the process's exit status.
TEST(HiveWrite, AValueAnotherProgramChangedBeforeTheCommitKeepsItsDataAndTheRunFails) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/NTUSER.DAT", errors_file = folder + "/stderr";
    make_hive(path, "NTUSER.DAT", {text("K", "mine", "hhq mine"), text("K", "theirs", "hhq theirs")});
    const std::string errors = run_in_child(path, errors_file, [&] {
        if (set_text(HKEY_CURRENT_USER, "K", "mine", "hhq mine changed") != ERROR_SUCCESS) return 3;
        const uint64_t mine = registry_change_ticket();
        if (set_text(HKEY_CURRENT_USER, "K", "theirs", "hhq theirs changed here") != ERROR_SUCCESS) return 4;
        const uint64_t theirs = registry_change_ticket();
        if (!rewrite_in_place(path, "theirs", "hhq theirs changed there")) return 5;  // before the commit
        if (RegFlushKey(HKEY_CURRENT_USER) != ERROR_WRITE_FAULT) return 7;
        // Each change's outcome: only the one that met the conflict failed.
        if (mine == 0 || theirs <= mine || registry_settled_ticket() < theirs) return 9;
        if (registry_change_status(mine) != ERROR_SUCCESS || registry_change_status(theirs) != ERROR_WRITE_FAULT)
            return 10;
        return registry_failed() ? 0 : 8;
    });
    EXPECT_NE(errors.find(": value \"theirs\" of key \\K was changed by another program after it was read; its new data "
                          "are kept and this change is not written\n"),
              std::string::npos)
        << errors;
    const std::string listing = second_reader_listing(path);
    EXPECT_NE(listing.find("/K/mine,SZ,hhq mine changed,"), std::string::npos) << listing;
    EXPECT_NE(listing.find("/K/theirs,SZ,hhq theirs changed there,"), std::string::npos) << listing;
}

struct SpoiledCase {
    const char *what;
    std::string (*spoil)(const std::string &hive);
    std::string line;  // after "hivehound: PATH"
};

std::string reg_text_instead(const std::string &) { return "Windows Registry Editor Version 5.00\r\n"; }
std::string base_block_alone(const std::string &hive) { return hive.substr(0, 4096); }

// A file that another program left in the hive's place before the commit is named as what it is, and stays
// as it is. In a child, since the failed commit makes the exit status 1.
TEST(HiveWrite, AFileThatIsNoLongerAWholeHiveAtTheCommitIsNamedSoAndNothingIsWrittenIntoIt) {
    const SpoiledCase CASES[] = {
        {"no hive at all", reg_text_instead,
         " is no longer a hive file (it does not begin with \"regf\"); this run's changes are not written\n"},
        {"a hive cut short to its base block", base_block_alone,
         ": the hive can no longer be recovered whole (the file is cut short: its base block announces 8192 bytes "
         "of hive bins and only 0 are there; the hive is read up to its last whole bin (0 bytes of bins)); this "
         "run's changes are not written\n"},
    };
    for (const SpoiledCase &c : CASES) {
        const std::string folder = make_scratch_folder();
        const std::string path = folder + "/NTUSER.DAT", errors_file = folder + "/stderr";
        make_hive(path, "NTUSER.DAT", {text("K", "v", "hhq")});
        const std::string spoiled = c.spoil(read_file(path));
        const std::string errors = run_in_child(path, errors_file, [&] {
            if (set_text(HKEY_CURRENT_USER, "K", "v", "hhq changed") != ERROR_SUCCESS) return 3;
            write_file(path + ".other", spoiled);
            if (rename((path + ".other").c_str(), path.c_str()) != 0) return 4;
            if (RegFlushKey(HKEY_CURRENT_USER) != ERROR_WRITE_FAULT) return 5;
            return registry_failed() ? 0 : 6;
        });
        EXPECT_NE(errors.find("hivehound: " + path + c.line), std::string::npos) << c.what << ": " << errors;
        EXPECT_NE(errors.find("changed while it was searched (another file now has its name)"), std::string::npos)
            << c.what << ": " << errors;
        EXPECT_EQ(read_file(path), spoiled) << c.what;
    }
}

struct UnderneathCase {
    const char *what;
    void (*change)(const std::string &path);
    const char *how;  // in the note's parentheses, or "" for no note
};

void leave_alone(const std::string &) {}
void commit_own_change(const std::string &) {
    ASSERT_EQ(set_text(HKEY_CURRENT_USER, "K", "v", "hhq mine"), ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
}
void cut_to_base_block(const std::string &path) { ASSERT_EQ(truncate(path.c_str(), 4096), 0); }
void replace_by_rename(const std::string &path) {
    write_file(path + ".new", read_file(path));
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}
void remove_file(const std::string &path) { ASSERT_EQ(unlink(path.c_str()), 0); }
// The sequence numbers alone, as a writer that keeps the size and sets the time back would leave them.
void bump_sequence_numbers_only(const std::string &path) {
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    std::string bytes = read_file(path);
    store32(&bytes, 4, stored32(bytes, 4) + 1);
    store32(&bytes, 8, stored32(bytes, 8) + 1);
    write_file(path, bytes);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Whatever another program does to the file, the run goes on in the hive as read and says so once, when it
// asks for its status at the end; the run's own commits are no change underneath.
TEST(HiveUnderneath, AFileChangedWhileItWasSearchedIsSaidOnceAndFailsTheRun) {
    const UnderneathCase CASES[] = {
        {"left alone", leave_alone, ""},
        {"written by this run's own commit", commit_own_change, ""},
        {"cut short", cut_to_base_block, "it is now 4096 bytes long, not 12288"},
        {"replaced by another file", replace_by_rename, "another file now has its name"},
        {"removed", remove_file, "it no longer exists"},
        {"its sequence numbers changed, its size and time kept", bump_sequence_numbers_only, "it was written again"},
    };
    for (const UnderneathCase &c : CASES) {
        const std::string path = make_scratch_folder() + "/NTUSER.DAT";
        make_hive(path, "NTUSER.DAT", {text("K", "v", "hhq")});
        ASSERT_EQ(read_file(path).size(), 12288u);
        load_registry({path});
        c.change(path);
        ::testing::internal::CaptureStderr();
        const int failed = registry_failed();
        EXPECT_EQ(registry_failed(), failed) << c.what;
        const std::string errors = ::testing::internal::GetCapturedStderr();
        const std::string note = *c.how ? "hivehound: " + path + " changed while it was searched (" + c.how +
                                              "); what was searched is the hive as it was read\n"
                                        : "";
        EXPECT_EQ(errors, note) << c.what;
        EXPECT_EQ(failed, *c.how ? 1 : 0) << c.what;
        EXPECT_EQ(dump_root(HKEY_CURRENT_USER), c.change == commit_own_change ? "\\K \"v\" 1 hhq mine\\0\n" : "\\K \"v\" 1 hhq\\0\n")
            << c.what << ": the hive as read";
    }
}

// A writer is killed with SIGKILL at many moments of a run of commits; every time the hive is whole: it
// opens, and every value holds its old text or a newer one, never anything else.
TEST(HiveWrite, ASigkillAtAnyMomentLeavesTheHiveWhole) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/NTUSER.DAT";
    const int VALUES = 40;
    std::vector<HiveEntry> entries;
    // Value i lies in key S(i % 4), so v6 is in K\S2. The writer and the check below use the same
    // rule.
    for (int i = 0; i < VALUES; ++i) entries.push_back(text("K\\S" + std::to_string(i % 4), "v" + std::to_string(i), "old"));
    make_hive(path, "NTUSER.DAT", entries);
    int rounds_with_commits = 0;
    // All rounds work on the same file, so each one starts from what the killed writer before it
    // left.
    for (int round = 0; round < 12; ++round) {
        const pid_t child = fork();
        // Without this check, a failed fork would give -1, and kill with -1 sends the signal to
        // every process it may reach.
        ASSERT_GE(child, 0);
        if (child == 0) {
            load_registry({path});
            // The writer has no end of its own and runs until it is killed. It flushes at every
            // third step, so kills can land inside a commit as well as between two.
            for (int step = 0;; ++step) {
                const int i = step % VALUES;
                const std::string key = "K\\S" + std::to_string(i % 4);
                set_text(HKEY_CURRENT_USER, key.c_str(), ("v" + std::to_string(i)).c_str(), "new " + std::to_string(step));
                if (step % 3 == 0) RegFlushKey(HKEY_CURRENT_USER);
            }
        }
        // Spreads the kills between 20 and 80 milliseconds without random numbers: round 7 waits
        // 75,433 microseconds and round 8 waits 23,352.
        usleep(static_cast<useconds_t>(20000 + round * 7919 % 60000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        hive_h *hive = hivex_open(path.c_str(), 0);
        ASSERT_NE(hive, nullptr) << "round " << round;
        hivex_close(hive);
        const std::string listing = second_reader_listing(path);
        for (int i = 0; i < VALUES; ++i) {
            const std::string at = "/K/S" + std::to_string(i % 4) + "/v" + std::to_string(i) + ",SZ,";
            const size_t found = listing.find(at);
            ASSERT_NE(found, std::string::npos) << at << " in round " << round;
            // The new texts carry a step number, as in "new 17", so only the first three
            // characters are compared.
            const std::string data = listing.substr(found + at.size(), 3);
            EXPECT_TRUE(data == "old" || data == "new") << at << data;
        }
        // Adds 1 when at least one value has a new text. As the file is kept, rounds after the
        // first commit count too.
        rounds_with_commits += listing.find(",SZ,new ") != std::string::npos;
    }
    // Guards the test itself: if every writer died before its first commit, the checks above would
    // pass without having tested anything.
    EXPECT_GT(rounds_with_commits, 0) << "the writer never committed before it was killed";
}

// The counter value "n" as a second reader sees it, or "" when the hive cannot be read.
std::string counter_in(const std::string &path) {
    const std::string listing = second_reader_listing(path);
    const size_t at = listing.find("/K/n,SZ,");
    if (at == std::string::npos) return "";
    // The searched text is 8 characters long, so the number starts at at + 8 and ends before the
    // next comma: "/K/n,SZ,57," gives "57".
    return listing.substr(at + 8, listing.find(',', at + 8) - at - 8);
}

bool temporary_files_beside(const std::string &folder) {
    // Looks for names that end in "hivehound-" and six letters or digits, the form of a temporary
    // file. grep -q ends with 0 when it finds one, and system passes that on.
    return system(("ls '" + folder + "' | grep -q 'hivehound-[A-Za-z0-9]\\{6\\}$'").c_str()) == 0;
}

// A run that ends by SIGINT, SIGTERM or SIGHUP commits every change it accepted first, and leaves no new
// file beside the hive.
TEST(HiveWrite, ASignalCommitsEveryAcceptedChangeBeforeTheRunEnds) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string folder = make_scratch_folder();
        const std::string path = folder + "/NTUSER.DAT";
        make_hive(path, "NTUSER.DAT", {text("K", "n", "0")});
        int reports[2];
        ASSERT_EQ(pipe(reports), 0);
        const pid_t writer = fork();
        if (writer == 0) {
            // The child only writes, so it gives up its copy of the reading end.
            close(reports[0]);
            load_registry({path});
            // A short interval makes timed commits run all the while, so the signal can arrive
            // during one.
            commit_policy_set_interval_ms(5);
            for (int n = 1;; ++n) {
                if (set_text(HKEY_CURRENT_USER, "K", "n", std::to_string(n)) != ERROR_SUCCESS) _exit(1);
                // The number is sent only after set_text has accepted it, so whatever the parent
                // reads has to be in the hive at the end.
                if (write(reports[1], &n, sizeof n) != sizeof n) _exit(2);  // reported once it is accepted
            }
        }
        // The parent must close its writing end, or its reads would never meet the end of the pipe
        // once the child is gone.
        close(reports[1]);
        int last = 0, n;
        while (last < 50 && read(reports[0], &n, sizeof n) == sizeof n) last = n;
        // Sent once 50 changes are reported, or at the end of the pipe if the writer stopped
        // early. The loop after it drains the numbers still in the pipe, so "last" becomes the
        // last change reported.
        kill(writer, signal_number);
        while (read(reports[0], &n, sizeof n) == sizeof n) last = n;
        close(reports[0]);
        int status = 0;
        waitpid(writer, &status, 0);
        // The run must end by the signal itself and not by an ordinary exit, so that whoever
        // started it can see the cause.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
        const std::string counter = counter_in(path);
        // The signal may arrive after a change is accepted and before it is reported, so the hive
        // may be one ahead: after 57 was reported, both 57 and 58 are right.
        EXPECT_TRUE(counter == std::to_string(last) || counter == std::to_string(last + 1))
            << strsignal(signal_number) << ": " << counter << " after " << last;
        EXPECT_FALSE(temporary_files_beside(folder)) << strsignal(signal_number);
    }
}

int other_writes_left = 0;
int other_writes_made = 0;
void other_program_writes(const std::string &path) {
    if (other_writes_left == 0) return;
    --other_writes_left;
    rewrite_in_place(path, "theirs", "hhq theirs " + std::to_string(++other_writes_made));
}

struct OvertakenCase {
    const char *what;
    int other_writes;  // made by the other program, one at each moment the commit is about to rename
    bool written;      // whether this run's change is in the file afterwards
};

// Another program that writes the hive in place while a commit runs, without the lock, is neither renamed
// over nor takes this run's change with it: the commit starts again from the file as that program left it,
// a few times at most. In a child, as a commit that gives up makes the exit status 1.
TEST(HiveWrite, AWriteByAnotherProgramDuringTheCommitIsNotRenamedOver) {
    const OvertakenCase CASES[] = {
        {"one write during the commit", 1, true},
        {"a write during each attempt", 100, false},
    };
    for (const OvertakenCase &c : CASES) {
        const std::string folder = make_scratch_folder();
        const std::string path = folder + "/NTUSER.DAT", errors_file = folder + "/stderr";
        make_hive(path, "NTUSER.DAT", {text("K", "mine", "hhq mine"), text("K", "theirs", "hhq theirs")});
        const std::string errors = run_in_child(path, errors_file, [&] {
            if (set_text(HKEY_CURRENT_USER, "K", "mine", "hhq mine changed") != ERROR_SUCCESS) return 3;
            other_writes_left = c.other_writes;
            hive_commit_seam_before_replace = other_program_writes;
            const LONG flushed = RegFlushKey(HKEY_CURRENT_USER);
            hive_commit_seam_before_replace = nullptr;
            return flushed == (c.written ? ERROR_SUCCESS : ERROR_WRITE_FAULT) && registry_failed() ? 0 : 4;
        });
        EXPECT_NE(errors.find("hivehound: " + path + " changed while it was searched (it "), std::string::npos)
            << c.what << ": " << errors;
        const std::string listing = second_reader_listing(path);
        const std::string theirs = c.written ? "hhq theirs 1" : "hhq theirs 5";
        EXPECT_NE(listing.find("/K/theirs,SZ," + theirs + ","), std::string::npos) << c.what << ": " << listing;
        EXPECT_NE(listing.find(c.written ? "/K/mine,SZ,hhq mine changed," : "/K/mine,SZ,hhq mine,"), std::string::npos)
            << c.what << ": " << listing;
        if (!c.written) {
            EXPECT_NE(errors.find("hivehound: " + path + ": another program wrote the hive each time this run wrote it "
                                  "(5 times); this run's changes are not written\n"),
                      std::string::npos)
                << errors;
        }
        EXPECT_FALSE(temporary_files_beside(folder)) << c.what;
    }
}

// Two runs change values of one hive at the same time, each committing often: every change of both is in
// the hive afterwards, as each commit reads the hive again under the lock.
TEST(HiveWrite, TwoRunsWritingOneHiveLoseNoneOfEachOthersChanges) {
    const std::string path = make_scratch_folder() + "/NTUSER.DAT";
    const int COUNT = 30;
    std::vector<HiveEntry> entries;
    for (int i = 0; i < COUNT; ++i) {
        // Both runs write to the same key, which is the hardest case: libhivex stores all values
        // of a key again, so a commit from an outdated copy would put back the other run's old
        // texts.
        entries.push_back(text("K", "a" + std::to_string(i), "old"));
        entries.push_back(text("K", "b" + std::to_string(i), "old"));
    }
    make_hive(path, "NTUSER.DAT", entries);
    pid_t runs[2];
    for (int run = 0; run < 2; ++run) {
        runs[run] = fork();
        if (runs[run] == 0) {
            load_registry({path});
            const std::string prefix = run == 0 ? "a" : "b";
            for (int i = 0; i < COUNT; ++i) {
                if (set_text(HKEY_CURRENT_USER, "K", (prefix + std::to_string(i)).c_str(), "new") != ERROR_SUCCESS)
                    _exit(1);
                // A flush after every change gives 30 commits in each run, which makes it likely
                // that the two overlap.
                if (RegFlushKey(HKEY_CURRENT_USER) != ERROR_SUCCESS) _exit(2);
            }
            _exit(0);
        }
    }
    for (pid_t run : runs) {
        int status = 0;
        // Both runs must have ended before the hive is listed, as the check expects all 60 values
        // to be new.
        waitpid(run, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    const std::string listing = second_reader_listing(path);
    for (const char *prefix : {"a", "b"}) {
        for (int i = 0; i < COUNT; ++i) {
            const std::string line = "/K/" + std::string(prefix) + std::to_string(i) + ",SZ,new,";
            EXPECT_NE(listing.find(line), std::string::npos) << line;
        }
    }
}

// libhivex stores every value of a key again when one changes and never reuses what it leaves: a commit of
// many changes to one key must store that key once, so the hive grows by about one copy of its values.
TEST(HiveWrite, ManyChangesToOneKeyGrowTheHiveByOneCopyOfItsValuesPerCommit) {
    std::vector<HiveEntry> entries;
    for (int i = 0; i < 200; ++i) entries.push_back(text("K", "v" + std::to_string(i), "hhq text of some length " + std::to_string(i)));
    // Measures how many bytes the file gains when the given number of values is changed in one
    // commit. Each call starts from a new hive with the same 200 values, so the results can be
    // compared.
    const auto growth = [&](int changes) {
        const std::string path = make_scratch_folder() + "/NTUSER.DAT";
        make_hive(path, "NTUSER.DAT", entries);
        const size_t before = read_file(path).size();
        load_registry({path});
        // A minute is long enough to keep timed commits out, so all changes wait for the one flush
        // below.
        commit_policy_set_interval_ms(60 * 1000);
        // Steps of 7 pick distinct values: 25 changes reach from v0 to v168, within the 200 that
        // exist.
        for (int i = 0; i < changes; ++i)
            EXPECT_EQ(set_text(HKEY_CURRENT_USER, "K", ("v" + std::to_string(i * 7)).c_str(), "hhq changed"), ERROR_SUCCESS);
        EXPECT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
        // The interval holds for the whole process, so the long one must not stay set for what
        // runs later.
        commit_policy_set_interval_ms(1000);
        return read_file(path).size() - before;
    };
    const size_t one = growth(1), many = growth(25);
    EXPECT_GT(one, 0u);
    // Storing the key once for each change would cost about 25 times as much as one change. Twice
    // that amount and 8,192 bytes leave room for growth in whole pages, yet stay far below 25
    // copies.
    EXPECT_LT(many, 2 * one + 8192) << "one change grew the hive by " << one << " bytes";
}

uint64_t ticks(const FILETIME &time) { return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime; }

struct KeyInfo {
    LONG status;
    DWORD subkeys, longest_subkey_name, values, longest_value_name, longest_value_data;
    uint64_t time;
};

KeyInfo query_key(HKEY root, const char *path) {
    HKEY key = root;
    KeyInfo info{};
    if (*path && (info.status = RegOpenKeyExA(root, path, 0, KEY_READ, &key)) != ERROR_SUCCESS) return info;
    FILETIME time{};
    info.status = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &info.subkeys, &info.longest_subkey_name, nullptr,
                                   &info.values, &info.longest_value_name, &info.longest_value_data, nullptr, &time);
    info.time = ticks(time);
    if (key != root) RegCloseKey(key);
    return info;
}

// Each key has the time its hive stores, through RegQueryInfoKeyA on the key and RegEnumKeyExA on its parent
// alike; a key seen through a hive and a .reg file has the hive's, and one of a .reg file alone has none.
TEST(HiveTimes, EveryKeyGivesTheTimeItsHiveStores) {
    const std::string folder = make_scratch_folder();
    const std::string hive = folder + "/NTUSER.DAT", reg = folder + "/user.reg";
    make_hive(hive, "NTUSER.DAT", {text("Old\\New", "v", "x"), text("Old", "v", "y"), text("Same", "v", "z")});
    const uint64_t ROOT_TIME = 132000000000000000ull, OLD_TIME = 133500000000000001ull,
                   NEW_TIME = 133600000000001234ull;
    set_key_time(hive, "", ROOT_TIME);
    set_key_time(hive, "Old", OLD_TIME);
    set_key_time(hive, "Old\\New", NEW_TIME);
    set_key_time(hive, "Same", NEW_TIME);
    write_file(reg, "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Old]\r\n\"w\"=\"tree\"\r\n\r\n"
                    "[HKEY_CURRENT_USER\\RegOnly]\r\n\"r\"=\"1\"\r\n");
    load_registry({"HKCU=" + hive, reg});

    struct Expected {
        const char *path;
        uint64_t time;
        DWORD subkeys, longest_subkey_name, values, longest_value_name, longest_value_data;
    };
    const Expected KEYS[] = {
        {"", ROOT_TIME, 3, 7, 0, 0, 0},             // Old, RegOnly, Same
        {"Old", OLD_TIME, 1, 3, 2, 1, 5},           // v from the hive ("y"), w from the file ("tree")
        {"Old\\New", NEW_TIME, 0, 0, 1, 1, 2},
        {"Same", NEW_TIME, 0, 0, 1, 1, 2},          // two keys may share a time
        {"RegOnly", 0, 0, 0, 1, 1, 2},
    };
    for (const Expected &expected : KEYS) {
        const KeyInfo info = query_key(HKEY_CURRENT_USER, expected.path);
        ASSERT_EQ(info.status, ERROR_SUCCESS) << expected.path;
        EXPECT_EQ(info.time, expected.time) << expected.path;
        EXPECT_EQ(info.subkeys, expected.subkeys) << expected.path;
        EXPECT_EQ(info.longest_subkey_name, expected.longest_subkey_name) << expected.path;
        EXPECT_EQ(info.values, expected.values) << expected.path;
        EXPECT_EQ(info.longest_value_name, expected.longest_value_name) << expected.path;
        EXPECT_EQ(info.longest_value_data, expected.longest_value_data) << expected.path;
    }
    for (const char *parent : {"", "Old"}) {
        HKEY key = HKEY_CURRENT_USER;
        if (*parent) {
            ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, parent, 0, KEY_READ, &key), ERROR_SUCCESS);
        }
        for (DWORD index = 0;; ++index) {
            char name[256];
            DWORD name_size = sizeof name;
            FILETIME time{};
            if (RegEnumKeyExA(key, index, name, &name_size, nullptr, nullptr, nullptr, &time) != ERROR_SUCCESS) break;
            const std::string path = *parent ? std::string(parent) + "\\" + name : name;
            EXPECT_EQ(ticks(time), query_key(HKEY_CURRENT_USER, path.c_str()).time) << path;
        }
        if (key != HKEY_CURRENT_USER) RegCloseKey(key);
    }
    const char *timeless = nullptr;
    EXPECT_EQ(registry_holds_times(&timeless), 0);
    EXPECT_STREQ(timeless, reg.c_str());

    load_registry({"HKCU=" + hive});
    EXPECT_EQ(registry_holds_times(&timeless), 1);
    EXPECT_EQ(timeless, nullptr);
    char class_name[4] = "x";
    DWORD class_size = 0;
    EXPECT_EQ(RegQueryInfoKeyA(HKEY_CURRENT_USER, class_name, &class_size, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA) << "the empty class needs room for its terminator";
    class_size = sizeof class_name;
    DWORD security = 99;
    EXPECT_EQ(RegQueryInfoKeyA(HKEY_CURRENT_USER, class_name, &class_size, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, &security, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(class_name, "");
    EXPECT_EQ(class_size, 0u);
    EXPECT_EQ(security, 0u);
}

// A KEY=PATH entry mounts the hive where it says; a header that names a hive of another place gets a note
// that names the entry that fits. Places where Windows itself mounts such a hive, and names that say no
// place, are quiet.
struct HeaderPlaceCase {
    const char *header_name;
    const char *place;  // the KEY of the entry
    const char *hive_is;  // what the note says it is and how it is mounted, with P for the path; null: no note
};

TEST(HiveNaming, AMountAgainstItsHeaderIsNotedWithTheMountThatFits) {
    const HeaderPlaceCase CASES[] = {
        {"\\??\\C:\\Users\\ann\\ntuser.dat", "HKLM\\SOFTWARE", "NTUSER.DAT\": a user's hive, mounted as HKCU=P or HKU\\<SID>=P"},
        {"\\REGISTRY\\MACHINE\\SYSTEM", "HKCU", "SYSTEM\": a machine hive, mounted as HKLM\\SYSTEM=P"},
        {"emRoot\\System32\\Config\\SOFTWARE", "HKLM\\SYSTEM", "SOFTWARE\": a machine hive, mounted as HKLM\\SOFTWARE=P"},
        {"SAM", "HKLM\\SAM\\Deeper", "SAM\": a machine hive, mounted as HKLM\\SAM=P"},
        {"DEFAULT", "HKLM\\SOFTWARE", "DEFAULT\": the default user's hive, mounted as HKU\\.DEFAULT=P"},
        {"osoft\\Windows\\UsrClass.dat", "HKLM\\SOFTWARE\\Classes",
         "USRCLASS.DAT\": a user's classes hive, mounted as HKCU\\Software\\Classes=P or HKU\\<SID>_Classes=P"},
        {"ntuser.dat", "HKU\\S-1-5-21-7", nullptr},
        {"ntuser.dat", "HKEY_CURRENT_USER", nullptr},
        {"DEFAULT", "HKU\\.DEFAULT", nullptr},
        {"UsrClass.dat", "HKU\\S-1-5-21-7_Classes", nullptr},
        {"UsrClass.dat", "HKU\\S-1-5-21-7\\Software\\Classes", nullptr},
        {"UsrClass.dat", "HKCU\\software\\classes", nullptr},
        {"UsrClass.dat", "HKCR", nullptr},
        {"system", "hklm\\System", nullptr},
        {"whatever", "HKLM\\SYSTEM", nullptr},
        {"", "HKLM\\SOFTWARE", nullptr},
    };
    for (const HeaderPlaceCase &c : CASES) {
        const std::string path = make_scratch_folder() + "/hive.bin";
        make_hive(path, c.header_name, {text("Hhq", "v", "x")});
        ::testing::internal::CaptureStderr();
        load_registry({std::string(c.place) + "=" + path});
        std::string expected;
        if (c.hive_is) {
            expected = std::string("hivehound: ") + path + " is mounted at " + c.place + ", but its header names it \"" +
                       c.hive_is + "\n";
            for (size_t at; (at = expected.find("=P")) != std::string::npos;) expected.replace(at, 2, "=" + path);
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected) << c.header_name << " at " << c.place;
        EXPECT_EQ(registry_failed(), 0) << c.place;
    }
}

TEST(HiveNaming, ACurrentUserChoiceThatNamesNoProfileListsTheProfilesThereAre) {
    const std::string top = make_windows_folder({"ann", "bob"});
    const std::string rest = "; HKEY_CURRENT_USER shows only what is mounted there itself\n";
    ::testing::internal::CaptureStderr();
    load_registry({top, "HKCU=carol"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "hivehound: HKCU=carol names no profile of the Windows folders named, whose profiles are: ann "
              "(S-1-5-21-1-2-3-1000), bob (S-1-5-21-1-2-3-1001)" + rest);
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "");
    ::testing::internal::CaptureStderr();
    load_registry({"HKCU=carol"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "hivehound: HKCU=carol names no profile (no Windows folder named holds a profile)" + rest);
}

// registry_unwritable_sources, as a replace run asks it before its first question: each file that a change
// cannot be written into, with its reason, which must agree with what a write and its commit then do. Root
// passes the permission checks that the commit passes too (a folder without write permission), but not
// the read-only mode of a file, which our commit refuses for everyone.
std::vector<std::string> unwritable_now() {
    std::vector<std::string> lines;
    registry_unwritable_sources(
        [](const char *file, const char *reason, void *context) {
            static_cast<std::vector<std::string> *>(context)->push_back(std::string(file) + ": " + reason);
        },
        &lines);
    return lines;
}

// The status that a change of HKCU\Hhq\v ends with once its commit is made.
LONG write_and_commit() {
    LONG status = set_text(HKEY_CURRENT_USER, "Hhq", "v", "hhq changed");
    if (status != ERROR_SUCCESS) return status;
    const uint64_t ticket = registry_change_ticket();
    RegFlushKey(HKEY_CURRENT_USER);
    return ticket == 0 ? ERROR_SUCCESS : registry_change_status(ticket);
}

std::string real_path_of(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

const char REG_SOURCE[] = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Hhq]\n\"v\"=\"hhq old\"\n";

std::string reg_file(const std::string &folder) {
    write_file(folder + "/user.reg", REG_SOURCE);
    return folder + "/user.reg";
}
std::string hive_file(const std::string &folder) {
    make_hive(folder + "/NTUSER.DAT", "NTUSER.DAT", {text("Hhq", "v", "hhq old")});
    return folder + "/NTUSER.DAT";
}
std::string read_only_reg_file(const std::string &folder) {
    chmod(reg_file(folder).c_str(), 0444);
    return folder + "/user.reg";
}
std::string read_only_hive(const std::string &folder) {
    chmod(hive_file(folder).c_str(), 0444);
    return folder + "/NTUSER.DAT";
}
std::string reg_file_in_closed_folder(const std::string &folder) {
    const std::string path = reg_file(folder);
    chmod(folder.c_str(), 0555);
    return path;
}
std::string linked_reg_file(const std::string &folder) {
    const std::string path = reg_file(folder);
    link(path.c_str(), (folder + "/other name.reg").c_str());
    return path;
}
std::string hive_with_linked_lock_file(const std::string &folder) {
    const std::string path = hive_file(folder);
    symlink("elsewhere", (path + ".hivehound-lock").c_str());
    return path;
}
std::string dirty_hive_without_logs(const std::string &folder) {
    std::string newer;
    const std::string path = make_dirty_hive(folder, {text("Hhq", "v", "hhq old")}, {text("Hhq", "v", "hhq new")},
                                             DirtyHiveOptions(), &newer);
    unlink((path + ".log1").c_str());
    unlink((path + ".log2").c_str());
    return path;
}
std::string hive_whose_replay_stops(const std::string &folder) {
    std::string newer;
    DirtyHiveOptions options;
    options.entries = 3;
    options.bad_hash_entry = 2;
    return make_dirty_hive(folder, {text("Hhq", "v", "hhq old")}, {text("Hhq", "v", "hhq new")}, options, &newer);
}
std::string hive_with_wrong_checksum(const std::string &folder) {
    const std::string path = hive_file(folder);
    std::string bytes = read_file(path);
    store32(&bytes, HIVE_BASE_BLOCK_CHECKSUM_OFFSET, stored32(bytes, HIVE_BASE_BLOCK_CHECKSUM_OFFSET) ^ 1);
    write_file(path, bytes);
    return path;
}
void make_writable(const std::string &path) { chmod(path.c_str(), 0644); }
void replace_by_link(const std::string &path) {
    rename(path.c_str(), (path + ".moved").c_str());
    symlink((path + ".moved").c_str(), path.c_str());
}

struct UnwritableCase {
    const char *what;
    std::string (*make)(const std::string &folder);  // returns the file to load
    void (*after_load)(const std::string &path);     // or null
    const char *reason;                               // "" for none; LOCK for the lock file's
    bool root_may_write;                              // root's run passes the check, and the commit succeeds
};

const char LOCK[] = "lock";

TEST(UnwritableSources, EachFileThatAChangeCannotReachIsNamedWithTheReasonItsWriteMeets) {
    const UnwritableCase CASES[] = {
        {"a writable .reg file", reg_file, nullptr, "", false},
        {"a writable hive", hive_file, nullptr, "", false},
        {"a read-only .reg file", read_only_reg_file, nullptr, "it is read-only (its mode grants no one write permission)",
         false},
        {"a read-only hive", read_only_hive, nullptr, "it is read-only (its mode grants no one write permission)", false},
        {"a .reg file made writable after it was read", read_only_reg_file, make_writable,
         "it could not be written when this run read it", false},
        {"a folder without write permission", reg_file_in_closed_folder, nullptr,
         "this user may not write its folder, where a change is written into a new file that then replaces it "
         "(Permission denied)", true},
        {"a .reg file with another hard link", linked_reg_file, nullptr,
         "it has other hard links, which a new file would leave with the old contents (set HIVEHOUND_SPLIT_LINKS=1 to "
         "write it anyway)", false},
        {"a lock file that is a symbolic link", hive_with_linked_lock_file, nullptr, LOCK, false},
        {"a hive replaced by a symbolic link after it was read", hive_file, replace_by_link,
         "it was replaced by a symbolic link since this run read it, which a write does not follow", false},
        {"a dirty hive whose logs are gone", dirty_hive_without_logs, nullptr,
         "it is a dirty hive whose transaction logs were not applied, and such a hive is never written", false},
        {"a hive whose replay stopped early", hive_whose_replay_stops, nullptr,
         "the replay of its transaction logs stopped early, and a hive recovered only in part is never written", false},
        {"a hive whose base block was mended", hive_with_wrong_checksum, nullptr,
         "it is damaged, and a damaged hive is never written", false},
    };
    const bool as_root = geteuid() == 0;
    for (const UnwritableCase &c : CASES) {
        const std::string folder = make_scratch_folder(), results = make_scratch_folder();
        const std::string path = c.make(folder);
        // In a child, since a commit that fails would make the test program's exit status 1.
        run_in_child(path, results + "/stderr", [&] {
            if (c.after_load) c.after_load(path);
            std::string lines;
            for (const std::string &line : unwritable_now()) lines += line + "\n";
            write_file(results + "/found", lines);
            write_file(results + "/written", std::to_string(write_and_commit()));
            return 0;
        });
        chmod(folder.c_str(), 0755);
        std::vector<std::string> found;
        const std::string lines = read_file(results + "/found");
        for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
            found.push_back(lines.substr(at, end - at));
        const LONG written = std::stol(read_file(results + "/written"));
        std::string reason = c.reason == LOCK ? "its lock file " + real_path_of(path) + ".hivehound-lock is a symbolic "
                                                "link, which is not followed; remove it to write the file"
                                              : c.reason;
        if (as_root && c.root_may_write) reason.clear();
        EXPECT_EQ(found, reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{path + ": " + reason})
            << c.what;
        EXPECT_EQ(written != ERROR_SUCCESS, !reason.empty()) << c.what << ": the write ends with " << written;
    }
}

}  // namespace
