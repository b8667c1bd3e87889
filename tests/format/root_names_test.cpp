// The table of root names: every spelling that names a root, in any case, and near misses that name none;
// the tree's numbering of its roots agrees with the table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "format/root_names.h"
#include "platform/posix/tree/registry_tree.h"

namespace {

TEST(RootNames, EverySpellingFindsItsRoot) {
    const struct {
        const char *spelling;
        HKEY key;
    } cases[] = {
        {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT}, {"hkcr", HKEY_CLASSES_ROOT},
        {"Hkey_Current_User", HKEY_CURRENT_USER}, {"HKCU", HKEY_CURRENT_USER},
        {"hkey_local_machine", HKEY_LOCAL_MACHINE}, {"HkLm", HKEY_LOCAL_MACHINE},
        {"HKEY_USERS", HKEY_USERS}, {"hku", HKEY_USERS},
    };
    for (const auto &test : cases) {
        const RootName *found = root_name_find(test.spelling);
        ASSERT_NE(found, nullptr) << test.spelling;
        EXPECT_EQ(found->key, test.key) << test.spelling;
        EXPECT_EQ(root_name_of(test.key), found) << test.spelling;
        const std::u16string wide(test.spelling, test.spelling + std::char_traits<char>::length(test.spelling));
        EXPECT_EQ(root_name_find_units(reinterpret_cast<const uint16_t *>(wide.data()),
                                       reinterpret_cast<const uint16_t *>(wide.data() + wide.size())),
                  found)
            << test.spelling << " in 16-bit units";
    }
}

TEST(RootNames, NearMissesNameNoRoot) {
    for (const char *spelling : {"", "HKEY_CURRENT_CONFIG", "HKCC", "HKEY_USER", "HKEY_USERS ", "HKU\\", "HK"}) {
        EXPECT_EQ(root_name_find(spelling), nullptr) << '"' << spelling << '"';
    }
    // A unit beyond ASCII whose low byte is a letter of a root's name.
    const uint16_t wide[] = {'H', 'K', 'C', 0x0155};
    EXPECT_EQ(root_name_find_units(wide, wide + 4), nullptr);
    EXPECT_EQ(root_name_of(nullptr), nullptr);
}

TEST(RootNames, TheTreeNumbersItsRootsInTheTablesOrder) {
    const struct {
        int root;
        HKEY key;
    } cases[] = {{ROOT_CLASSES_ROOT, HKEY_CLASSES_ROOT}, {ROOT_CURRENT_USER, HKEY_CURRENT_USER},
                 {ROOT_LOCAL_MACHINE, HKEY_LOCAL_MACHINE}, {ROOT_USERS, HKEY_USERS}};
    for (const auto &test : cases) {
        EXPECT_EQ(tree_root_name(test.root).key, test.key) << test.root;
        EXPECT_EQ(tree_root_of(*root_name_of(test.key)), test.root) << test.root;
    }
}

}  // namespace
