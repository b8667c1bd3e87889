// The Reg* calls as the walk uses them, on registries built through the seam: enumeration order, the
// sizes and statuses of entries that do not fit, access levels, writes during an enumeration, and the
// system texts. The file-backed access rules (a read-only file) are here too.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/registry_seam.h"
#include "tests/platform/platform_fixture.h"

namespace {

// Pins down what callers may rely on from the Reg* calls, the entry-wise listing beside them and
// two system text functions. Most tests reset the registry and build a small one through the seam;
// those about .reg files write them to a scratch folder and load them. Keys are then opened,
// enumerated and written, with the exact status and the sizes handed back checked at each step.
// The registry is shared by the whole process, so each registry test starts with a reset or a load
// and does not rely on what an earlier one left.
std::string upper(std::string text) {
    for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text) {
    // The cast keeps bytes above 0x7F from reaching tolower as negative numbers, for which it is
    // undefined.
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

void set_text(const char *path, const char *name, const char *text) {
    // The size counts the terminator, as registry text does: "ok" is stored as 3 bytes, a number
    // the size checks below rely on.
    registry_seam_set_value(HKEY_CURRENT_USER, path, name, REG_SZ, text, static_cast<DWORD>(strlen(text) + 1));
}

TEST(RegistryEnumeration, SubkeysSortUpperCasedAndValuesKeepTheirOrder) {
    registry_seam_reset();
    // Upper-casing decides the places: "_" (0x5F) comes after "Z" (0x5A), though it would precede
    // "a" (0x61) in lower case, and "a1" comes before "b" and "Zeta". The accented name starts
    // with byte 0xC3 and so comes last.
    for (const char *name : {"b", "_under", "A", "a1", "Zeta", "\xC3\xA9t\xC3\xA9", "0"}) {
        registry_seam_add_key(HKEY_CURRENT_USER, (std::string("K\\") + name).c_str(), SEAM_FULL_ACCESS);
    }
    for (const char *name : {"zz", "aa", "MM"}) set_text("K", name, "v");

    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(subkey_names(key),
              (std::vector<std::string>{"0", "A", "a1", "b", "Zeta", "_under", "\xC3\xA9t\xC3\xA9"}));
    // The values were added in neither alphabetical nor reverse order, so any sorting would show
    // here.
    std::vector<std::string> values;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD name_size = sizeof name;
        if (RegEnumValueA(key, index, name, &name_size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        values.push_back(name);
    }
    EXPECT_EQ(values, (std::vector<std::string>{"zz", "aa", "MM"}));
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// A key's subkeys are found by a scan while they are few, by a binary search while they came in order, and
// by a hash index once they did not: every way finds each name in any case, and none makes a second key.
TEST(RegistryEnumeration, SubkeysAddedInAnyOrderAreFoundAndListedInOrder) {
    std::vector<std::string> sorted;
    for (int i = 0; i < 40; ++i) sorted.push_back("N" + std::to_string(100 + i));
    sorted.push_back("N2_");  // "_" sorts after the letters and digits
    sorted.push_back("N2a");
    // Compares as the registry is expected to: N2A before N2_, so the list ends in N2a, N2_.
    // Comparing in lower case would swap these two.
    std::sort(sorted.begin(), sorted.end(), [](const std::string &a, const std::string &b) { return upper(a) < upper(b); });
    std::vector<std::string> reversed(sorted.rbegin(), sorted.rend());
    std::vector<std::string> late_one = sorted;  // in order but for the last, which belongs first
    // The rotation brings the last name, N2_, to the front and leaves the other 41 in order behind
    // it.
    std::rotate(late_one.begin(), late_one.end() - 1, late_one.end());
    std::vector<std::string> interleaved;
    // The names at even places go in first and those at odd places after them: N100, N102 and so
    // on, then N101, N103. The second half has to be fitted between keys already there.
    for (size_t i = 0; i < sorted.size(); i += 2) interleaved.push_back(sorted[i]);
    for (size_t i = 1; i < sorted.size(); i += 2) interleaved.push_back(sorted[i]);
    for (const auto &order : {sorted, reversed, late_one, interleaved}) {
        registry_seam_reset();
        for (const std::string &name : order) registry_seam_add_key(HKEY_CURRENT_USER, ("K\\" + name).c_str(), SEAM_FULL_ACCESS);
        // Adds every key again in lower case, the parent too. A lookup that missed would create a
        // second key and lengthen the list below, which also checks that the first spelling is
        // kept.
        for (const std::string &name : order) registry_seam_add_key(HKEY_CURRENT_USER, ("k\\" + lower(name)).c_str(), SEAM_FULL_ACCESS);
        HKEY key;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_READ, &key), ERROR_SUCCESS);
        EXPECT_EQ(subkey_names(key), sorted) << order.front();
        for (const std::string &name : sorted) {
            HKEY child;
            EXPECT_EQ(RegOpenKeyExA(key, lower(name).c_str(), 0, KEY_READ, &child), ERROR_SUCCESS) << name;
            RegCloseKey(child);
        }
        HKEY missing;
        // None of these exists, and each probes a different place: N0 before all names, N2 as a
        // bare prefix of N2a, N99 and O past the end, and N1000 just behind N100, which it
        // extends.
        for (const char *name : {"N0", "N2", "N99", "N1000", "O"})
            EXPECT_EQ(RegOpenKeyExA(key, name, 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND) << name;
        RegCloseKey(key);
    }
}

TEST(RegistryEnumeration, AnEntryThatDoesNotFitSaysMoreDataAndTheNextIndexGoesOn) {
    registry_seam_reset();
    const std::string long_name(255, 'n');  // the registry's longest name: fits 256, not 255
    registry_seam_add_key(HKEY_CURRENT_USER, ("K\\" + long_name).c_str(), SEAM_FULL_ACCESS);
    registry_seam_add_key(HKEY_CURRENT_USER, "K\\short", SEAM_FULL_ACCESS);
    const std::string big(5000, 'x');
    // Added first, so this is value 0 and "after" is value 1.
    registry_seam_set_value(HKEY_CURRENT_USER, "K", "big", REG_BINARY, big.data(), 5000);
    set_text("K", "after", "ok");
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_READ, &key), ERROR_SUCCESS);

    char name[256];
    // The buffer has 256 bytes but the call is told 255, one too few for 255 letters and the
    // terminator.
    DWORD name_size = 255;
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(name_size, 255u) << "the size stays as it was";
    name_size = 256;
    EXPECT_EQ(RegEnumKeyExA(key, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(name_size, 255u);
    // The same 255 that failed for index 0 is ample for "short", so an entry that does not fit
    // does not block those behind it.
    name_size = 255;
    // Filled beforehand so that the checks can tell an emptied class name from one left untouched.
    char class_name[8] = "junk";
    DWORD class_size = sizeof class_name;
    FILETIME time;
    EXPECT_EQ(RegEnumKeyExA(key, 1, name, &name_size, nullptr, class_name, &class_size, &time), ERROR_SUCCESS);
    EXPECT_STREQ(name, "short");
    EXPECT_EQ(class_size, 0u);
    EXPECT_STREQ(class_name, "");
    name_size = 256;
    EXPECT_EQ(RegEnumKeyExA(key, 2, name, &name_size, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

    // Smaller than the 5000 bytes of "big", so the first value cannot fit.
    BYTE data[4096];
    DWORD data_size = sizeof data, type = 0;
    name_size = 256;
    EXPECT_EQ(RegEnumValueA(key, 0, name, &name_size, nullptr, &type, data, &data_size), ERROR_MORE_DATA);
    EXPECT_EQ(data_size, 5000u) << "the size needed";
    EXPECT_EQ(name_size, 256u) << "as on Windows, the name size stays when the data do not fit";
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    // The failed call left 5000 here, which would promise more room than the 4096-byte buffer has,
    // so the size must be set again before the next call.
    data_size = sizeof data;
    name_size = 5;  // "after" needs 6
    EXPECT_EQ(RegEnumValueA(key, 1, name, &name_size, nullptr, &type, data, &data_size), ERROR_MORE_DATA);
    EXPECT_EQ(name_size, 5u);
    EXPECT_EQ(data_size, 3u) << "the data size is reported when only the name does not fit";
    name_size = 256;
    data_size = sizeof data;
    EXPECT_EQ(RegEnumValueA(key, 1, name, &name_size, nullptr, &type, data, &data_size), ERROR_SUCCESS);
    EXPECT_STREQ(name, "after");
    EXPECT_EQ(name_size, 5u);
    EXPECT_EQ(data_size, 3u);
    // The sizes left by the previous call, 5 and 3, do not matter past the last value: the end of
    // the list is reported, not a lack of room.
    EXPECT_EQ(RegEnumValueA(key, 2, name, &name_size, nullptr, &type, data, &data_size), ERROR_NO_MORE_ITEMS);
    RegCloseKey(key);
}

// The classes root is HKEY_LOCAL_MACHINE\SOFTWARE\Classes; the current user is a root of its own.
TEST(RegistryRoots, TheClassesRootIsTheMachinesClassesKey) {
    registry_seam_reset();
    const char text[] = "hhq";
    // The path is taken below the classes root, so this makes SOFTWARE\Classes\Software\Through
    // and not a key in the machine's own SOFTWARE. That is why "Software" is listed beside
    // "Direct" below.
    registry_seam_set_value(HKEY_CLASSES_ROOT, "Software\\Through", "v", REG_SZ, text, sizeof text);
    registry_seam_set_value(HKEY_LOCAL_MACHINE, "Software\\Classes\\Direct", "v", REG_SZ, text, sizeof text);
    HKEY classes, machine_classes;
    // An empty subkey name opens the root itself, here as a handle that is closed like any other.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "", 0, KEY_READ, &classes), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\CLASSES", 0, KEY_READ, &machine_classes), ERROR_SUCCESS);
    EXPECT_EQ(subkey_names(classes), (std::vector<std::string>{"Direct", "Software"}));
    EXPECT_EQ(subkey_names(machine_classes), subkey_names(classes));
    RegCloseKey(classes);
    RegCloseKey(machine_classes);

    // Holding goes one way: the machine root holds the classes root, but not the reverse. The
    // current user counts as held by neither HKEY_USERS nor the machine root.
    const struct {
        HKEY outer, inner;
        int holds;
    } pairs[] = {
        {HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, 1}, {HKEY_USERS, HKEY_CURRENT_USER, 0},
        {HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE, 0}, {HKEY_CURRENT_USER, HKEY_USERS, 0},
        {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, 0},
    };
    for (const auto &pair : pairs) EXPECT_EQ(registry_root_holds(pair.outer, pair.inner), pair.holds);
}

// Returns the status of the first call that fails, so a refused open and a refused write both
// reach the caller. The handle is closed whether or not the write succeeded.
LONG write_text(HKEY root, const char *path, const char *name, const char *text) {
    HKEY key;
    LONG status = RegOpenKeyExA(root, path, 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text), static_cast<DWORD>(strlen(text) + 1));
    RegCloseKey(key);
    return status;
}

// From .reg files as from hives: the user's Software\Classes over the machine's, key by key, and a write
// through the classes root lands in the file whose value it shows.
TEST(RegistryRoots, OnRegFilesTheClassesRootMergesTheUsersClassesOverTheMachines) {
    const std::string folder = make_scratch_folder();
    const std::string user = folder + "/user.reg", machine = folder + "/machine.reg";
    const std::string header = "Windows Registry Editor Version 5.00\n\n";
    // Both files give .txt a default value, but only the machine's has a Content Type. The merged
    // key must therefore take one value from each file, while .user and .bmp come from one file
    // alone.
    write_file(user, header + "[HKEY_CURRENT_USER\\Software\\Classes\\.txt]\n@=\"user txtfile\"\n\n"
                              "[HKEY_CURRENT_USER\\Software\\Classes\\.user]\n@=\"user only\"\n");
    write_file(machine, header + "[HKEY_LOCAL_MACHINE\\Software\\Classes\\.txt]\n@=\"machine txtfile\"\n"
                                 "\"Content Type\"=\"text/plain\"\n\n[HKEY_CLASSES_ROOT\\.bmp]\n@=\"machine bmp\"\n");
    load_registry({user, machine});
    // "@" in a .reg file is the value with the empty name, shown as "" in the dump. The machine's
    // default for .txt must not appear, since the user's covers it.
    EXPECT_EQ(dump_root(HKEY_CLASSES_ROOT), "\\.bmp \"\" 1 machine bmp\\0\n"
                                            "\\.txt \"\" 1 user txtfile\\0\n"
                                            "\\.txt \"Content Type\" 1 text/plain\\0\n"
                                            "\\.user \"\" 1 user only\\0\n");
    EXPECT_EQ(registry_root_holds(HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT), 1);
    // The two writes go to the same merged key but belong to different files: the default value is
    // the user's, Content Type the machine's.
    ASSERT_EQ(write_text(HKEY_CLASSES_ROOT, ".txt", "", "user changed"), ERROR_SUCCESS);
    ASSERT_EQ(write_text(HKEY_CLASSES_ROOT, ".txt", "Content Type", "text/changed"), ERROR_SUCCESS);
    // The flush comes before the files are read, because the checks that follow look at the text
    // on disk and not at the registry in memory.
    ASSERT_EQ(RegFlushKey(HKEY_CLASSES_ROOT), ERROR_SUCCESS);
    EXPECT_NE(read_file(user).find("@=\"user changed\""), std::string::npos) << read_file(user);
    const std::string machine_text = read_file(machine);
    // The covered default must still have its old text, which shows that the first write did not
    // touch the machine's file.
    EXPECT_NE(machine_text.find("@=\"machine txtfile\""), std::string::npos) << machine_text;
    EXPECT_NE(machine_text.find("\"Content Type\"=\"text/changed\""), std::string::npos) << machine_text;

    // Loads the file as the flush left it, so the dump also shows that the written text can be
    // read back.
    load_registry({user});  // no machine classes at all
    EXPECT_EQ(dump_root(HKEY_CLASSES_ROOT), "\\.txt \"\" 1 user changed\\0\n\\.user \"\" 1 user only\\0\n");
}

// Opens subkey `name` of `parent` as the walk does: listed among the parent's entries, then opened from
// its entry. ERROR_NOT_SUPPORTED where the registry leaves that open to RegOpenKeyExA.
LONG open_from_entry(HKEY parent, const char *name, REGSAM access, HKEY *key) {
    RegistryKeyEntries entries;
    // The listing call gives no status of its own, only zero for failure, so one is chosen here.
    if (!registry_key_entries(parent, &entries)) return ERROR_INVALID_HANDLE;
    RegistrySubkeyEntry entry;
    // The entry is opened at once when its name matches, before another is listed, because only
    // the entry listed last can be opened this way. Names are compared exactly, case included. Any
    // status but success ends the search as not found.
    for (DWORD index = 0; registry_key_subkey(&entries, index, &entry) == ERROR_SUCCESS; index++)
        if (strcmp(entry.name, name) == 0) return registry_key_open_subkey(&entries, index, access, key);
    return ERROR_FILE_NOT_FOUND;
}

TEST(RegistryAccess, SeamAccessLevelsDecideWhichOpensAndWritesSucceed) {
    registry_seam_reset();
    registry_seam_add_key(HKEY_CURRENT_USER, "Full", SEAM_FULL_ACCESS);
    registry_seam_add_key(HKEY_CURRENT_USER, "Read", SEAM_READ_ONLY);
    registry_seam_add_key(HKEY_CURRENT_USER, "None", SEAM_NO_ACCESS);
    set_text("Full", "v", "old");
    set_text("Read", "v", "old");
    struct Case {
        const char *key;
        REGSAM access;
        LONG open_status;
        LONG write_status;  // when the open succeeded
    };
    // The rights belong to the handle and not only to the key: "Full" opened with KEY_READ refuses
    // the write even though the key would allow it. A zero write status stands where no write is
    // tried, as the open has already failed.
    const Case cases[] = {
        {"Full", KEY_ALL_ACCESS, ERROR_SUCCESS, ERROR_SUCCESS},
        {"Full", KEY_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {"Read", KEY_ALL_ACCESS, ERROR_ACCESS_DENIED, 0},
        {"Read", KEY_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {"None", KEY_ALL_ACCESS, ERROR_ACCESS_DENIED, 0},
        {"None", KEY_READ, ERROR_ACCESS_DENIED, 0},
        {"Missing", KEY_READ, ERROR_FILE_NOT_FOUND, 0},
    };
    // By name, and from the key's entry as the walk opens it: the same rights either way.
    for (const bool from_entry : {false, true}) {
        for (const Case &test : cases) {
            HKEY key = nullptr;
            const LONG opened = from_entry ? open_from_entry(HKEY_CURRENT_USER, test.key, test.access, &key)
                                           : RegOpenKeyExA(HKEY_CURRENT_USER, test.key, 0, test.access, &key);
            EXPECT_EQ(opened, test.open_status) << test.key << " " << test.access << " " << from_entry;
            if (opened != ERROR_SUCCESS) continue;
            // The 4 counts the terminator of "new".
            EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>("new"), 4), test.write_status)
                << test.key << " " << test.access << " " << from_entry;
            RegCloseKey(key);
        }
    }
    char data[16];
    DWORD size = sizeof data;
    // Reads the value through the seam, without a handle of the kind under test. "Read" was the
    // target of a refused write in both rounds, so its text must still be "old".
    ASSERT_EQ(registry_seam_get_value(HKEY_CURRENT_USER, "Read", "v", nullptr, reinterpret_cast<BYTE *>(data), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(data, "old");
}

// An entry is opened from itself only right after its listing: once another entry of the key, or of another
// key, was listed on the thread since, the open is left to RegOpenKeyExA.
TEST(RegistryAccess, AnEntryListedBeforeAnotherIsLeftToTheOpenByName) {
    registry_seam_reset();
    // Creates K and a on the way. That leaves a with one subkey and b with none, which is how the
    // test tells them apart at the end.
    registry_seam_add_key(HKEY_CURRENT_USER, "K\\a\\deep", SEAM_FULL_ACCESS);
    registry_seam_add_key(HKEY_CURRENT_USER, "K\\b", SEAM_FULL_ACCESS);
    HKEY k, a, opened;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_READ, &k), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExA(k, "a", 0, KEY_READ, &a), ERROR_SUCCESS);
    RegistryKeyEntries of_k, of_a;
    ASSERT_EQ(registry_key_entries(k, &of_k), 1);
    ASSERT_EQ(registry_key_entries(a, &of_a), 1);
    RegistrySubkeyEntry entry;
    ASSERT_EQ(registry_key_subkey(&of_k, 0, &entry), ERROR_SUCCESS);
    ASSERT_EQ(registry_key_subkey(&of_k, 1, &entry), ERROR_SUCCESS);
    // Entry 1 was listed after entry 0, so entry 0 can no longer be opened from the listing.
    EXPECT_EQ(registry_key_open_subkey(&of_k, 0, KEY_READ, &opened), ERROR_NOT_SUPPORTED);
    // Listing in a different key has the same effect: entry 1 of K was the latest until this call.
    ASSERT_EQ(registry_key_subkey(&of_a, 0, &entry), ERROR_SUCCESS);
    EXPECT_EQ(registry_key_open_subkey(&of_k, 1, KEY_READ, &opened), ERROR_NOT_SUPPORTED);
    // Listing the entry again makes it the latest, and the open right behind it succeeds.
    ASSERT_EQ(registry_key_subkey(&of_k, 1, &entry), ERROR_SUCCESS);
    ASSERT_EQ(registry_key_open_subkey(&of_k, 1, KEY_READ, &opened), ERROR_SUCCESS);
    // Starts at 99 so that a count never filled in cannot pass for the expected 0.
    DWORD subkeys = 99;
    EXPECT_EQ(RegQueryInfoKeyA(opened, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 0u);  // b, not a
    for (HKEY key : {opened, a, k}) RegCloseKey(key);
}

TEST(RegistryAccess, AWriteKeepsTheValuesPlaceInTheEnumerationUnderWay) {
    registry_seam_reset();
    for (const char *name : {"a", "b", "c"}) set_text("K", name, "old");
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    std::string seen;
    for (DWORD index = 0;; ++index) {
        char name[256], data[64];
        DWORD name_size = sizeof name, data_size = sizeof data, type;
        // ERROR_SUCCESS is zero, so any other status ends the loop.
        if (RegEnumValueA(key, index, name, &name_size, nullptr, &type, reinterpret_cast<BYTE *>(data), &data_size))
            break;
        seen += std::string(name) + "=" + data + " ";
        // Rewrites the value just read with a longer text, 22 letters and the terminator, so that
        // it cannot simply be stored over the old one.
        ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE *>("a much longer new text"), 23),
                  ERROR_SUCCESS);
    }
    // If a write moved its value to the end, the list would become b, c, a after the first round;
    // index 1 would then show c, and b would never be seen.
    EXPECT_EQ(seen, "a=old b=old c=old ");
    RegCloseKey(key);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE) << "a closed handle is refused, not followed";
}

TEST(RegistryAccess, ManyOpenHandlesAllServeAndNoOtherAddressPassesForOne) {
    registry_seam_reset();
    set_text("K", "v", "x");
    std::vector<HKEY> keys(1000);  // far more than one chunk of handle records
    // The reference stores each handle in the vector. All 1000 are open on the same key at the
    // same time.
    for (HKEY &key : keys) ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_READ, &key), ERROR_SUCCESS);
    for (HKEY key : keys) {
        char name[8];
        DWORD name_size = sizeof name;
        ASSERT_EQ(RegEnumValueA(key, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        ASSERT_STREQ(name, "v");
    }
    int local = 0;
    // Three addresses that are not handles: null, a variable on the stack, and a place eight bytes
    // past a live handle. The last one catches a check that only asks whether an address lies
    // among the handle records.
    const HKEY foreign[] = {nullptr, reinterpret_cast<HKEY>(&local),
                            reinterpret_cast<HKEY>(reinterpret_cast<char *>(keys[500]) + 8)};
    for (HKEY key : foreign) {
        char name[8];
        DWORD name_size = sizeof name;
        EXPECT_EQ(RegEnumValueA(key, 0, name, &name_size, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
        EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    }
    // Closes one handle while its neighbours stay open, so its address still lies among live ones
    // when it is tried again.
    EXPECT_EQ(RegCloseKey(keys[3]), ERROR_SUCCESS);
    DWORD closed_name_size = 8;
    char name[8];
    EXPECT_EQ(RegEnumValueA(keys[3], 0, name, &closed_name_size, nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE)
        << "a closed handle among open ones is refused";
    EXPECT_EQ(RegCloseKey(keys[3]), ERROR_INVALID_HANDLE);
    for (size_t i = 0; i < keys.size(); ++i) {
        // Number 3 is closed already. That all the others still close shows that the refused calls
        // did them no harm.
        if (i != 3) {
            EXPECT_EQ(RegCloseKey(keys[i]), ERROR_SUCCESS);
        }
    }
}

TEST(SystemText, FormatMessageGivesWindowsWordingOrLeavesTheBuffer) {
    const struct {
        DWORD status;
        const char *text;
    } cases[] = {
        {ERROR_ACCESS_DENIED, "Access is denied.\n"},
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\n"},
        {ERROR_WRITE_FAULT, "The system cannot write to the specified device.\n"},
        {ERROR_INVALID_HANDLE, "The handle is invalid.\n"},
        {ERROR_MORE_DATA, "More data is available.\n"},
        {ERROR_NO_MORE_ITEMS, "No more data is available.\n"},
        {12345, "<unknown error>"},
    };
    for (const auto &test : cases) {
        // Filled beforehand, because a status without a text must leave the buffer alone: for
        // 12345 the caller's own words remain.
        char buffer[4096] = "<unknown error>";
        const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, test.status, 0, buffer, 4096, nullptr);
        EXPECT_STREQ(buffer, test.text) << test.status;
        // The length leaves out the terminator but counts the line end: "Access is denied." and
        // its newline make 18.
        EXPECT_EQ(length, test.status == 12345 ? 0u : strlen(test.text));
    }
    // Four bytes cannot hold the message. The call must then return 0 and write nothing, not a
    // shortened text.
    char small[4] = "abc";
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, small, 4, nullptr), 0u);
    EXPECT_STREQ(small, "abc");
}

TEST(SystemText, CharLowerAFoldsLettersWhoseSmallFormHasTheSameLength) {
    // Folding is done in place, so a letter may change only if its small form takes as many bytes.
    // U+0178 becomes U+00FF, two bytes each, while U+0130 would shrink from two bytes to one and
    // stays. In the last row 15 ASCII letters put the two-byte letter at bytes 15 and 16, across
    // the step boundary at 16.
    struct Case {
        const char *what, *text, *folded;
    } cases[] = {
        {"ASCII letters, and the signs around them stay", "AZaz@[`{_ MiXeD", "azaz@[`{_ mixed"},
        {"Latin-1 letters, not the multiplication sign", "M\u00dcLLER \u00c0\u00de\u00d7\u00df",
         "m\u00fcller \u00e0\u00fe\u00d7\u00df"},
        {"Latin Extended-A pairs in both parities, and Y with diaeresis", "\u0100\u0139\u0178\u017d\u0131",
         "\u0101\u013a\u00ff\u017e\u0131"},
        {"dotted capital I, whose small letter is ASCII, stays", "\u0130", "\u0130"},
        {"Greek with and without tonos", "\u0391\u03a9\u0386\u038f", "\u03b1\u03c9\u03ac\u03ce"},
        {"Cyrillic", "\u041c\u0418\u0420 \u0401\u0460", "\u043c\u0438\u0440 \u0451\u0461"},
        {"three-byte letters and bytes that are not UTF-8 stay", "\u1e9e\u2c00 \xc3 \x80\xc3",
         "\u1e9e\u2c00 \xc3 \x80\xc3"},
        {"long ASCII runs, and a two-byte letter across their 8-byte steps", "ABCDEFGHIJKLMNO\u00c0Z@[QRSTUVWX",
         "abcdefghijklmno\u00e0z@[qrstuvwx"},
    };
    for (const Case &test : cases) {
        // A copy, since the call writes into its argument and a string literal must not be
        // changed.
        std::string text = test.text;
        EXPECT_EQ(CharLowerA(&text[0]), &text[0]);
        EXPECT_EQ(text, test.folded) << test.what;
    }
}

TEST(RegistryAccess, AReadOnlyFileServesReadsOnly) {
    const std::string folder = make_scratch_folder();
    const std::string original = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\RO]\n\"v\"=\"old\"\n";
    // Root passes every access() check, so the mode without write bits is what makes the file read-only.
    for (mode_t mode : {0444, 0555}) {
        const std::string path = folder + "/ro.reg";
        write_file(path, original);
        // The second mode, 0555, adds execute bits, which must not be mistaken for permission to
        // write.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        load_registry({path});
        HKEY key;
        // Both ways of opening must refuse full access, and both must still allow reading below.
        EXPECT_EQ(open_from_entry(HKEY_CURRENT_USER, "RO", KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "RO", 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
        ASSERT_EQ(open_from_entry(HKEY_CURRENT_USER, "RO", KEY_READ, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>("new"), 4), ERROR_ACCESS_DENIED);
        RegCloseKey(key);
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "RO", 0, KEY_READ, &key), ERROR_SUCCESS);
        const LONG status = RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>("new"), 4);
        EXPECT_EQ(status, ERROR_ACCESS_DENIED);
        // Puts the refused write's status into words, so the test also covers the message a user
        // would get for a read-only file.
        char text[4096] = "<unknown error>";
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, static_cast<DWORD>(status), 0, text, 4096, nullptr);
        EXPECT_STREQ(text, "Access is denied.\n");
        RegCloseKey(key);
        EXPECT_EQ(read_file(path), original);
        // Gives the write bit back, because the next round writes the same path again.
        chmod(path.c_str(), 0644);
    }
}

// In a child of its own, so that the mounts stay in its own namespace: 0 when a file on a read-only file
// system served reads only, 77 when this machine allows no mount namespace, another number for the fault.
int read_only_file_system_check(const std::string &folder) {
    // Gives the process its own mount table. Where that is not permitted, 77 tells the parent to
    // skip the test.
    if (unshare(CLONE_NEWNS) != 0) return 77;
    // A new namespace may still share mount events with the one it was copied from. Making the
    // whole tree private first keeps the next mount from appearing outside.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    // Covers the scratch folder with an empty file system in memory, which can be made read-only
    // without touching the real one.
    if (mount("none", folder.c_str(), "tmpfs", 0, nullptr) != 0) return 77;
    const std::string path = folder + "/ro.reg";
    write_file(path, "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\RO]\n\"v\"=\"old\"\n");
    // Must follow the write, since nothing can be created afterwards. The file keeps its ordinary
    // mode, so a refusal has to come from the file system and not from missing write bits.
    if (mount("none", folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 77;
    load_registry({path});
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "RO", 0, KEY_ALL_ACCESS, &key) != ERROR_ACCESS_DENIED) return 1;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "RO", 0, KEY_READ, &key) != ERROR_SUCCESS) return 2;
    if (RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>("new"), 4) != ERROR_ACCESS_DENIED) return 3;
    return 0;
}

TEST(RegistryAccess, AFileOnAReadOnlyFileSystemServesReadsOnly) {
    const std::string folder = make_scratch_folder();
    const pid_t child = fork();
    // _exit skips the exit handlers the child inherited, one of which would delete the scratch
    // folders the parent still uses.
    if (child == 0) _exit(read_only_file_system_check(folder));
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal has no exit status, so this is checked before the number is read.
    ASSERT_TRUE(WIFEXITED(status));
    // The skip is decided before the check for 0, or a machine without mount namespaces would be
    // reported as a failure.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace to be had here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: full access opened, 2: read access refused, 3: the write was let through";
}

}  // namespace
