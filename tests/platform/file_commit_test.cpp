// A replaced registry file keeps its identity (group, mode, other names), and what killed writers leave
// beside it goes with the next write.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/platform/platform_fixture.h"

namespace {

// Saves a .reg registry file through the Reg* calls and checks what happens to the file around the
// text: its owner, group and mode, its hard links and leftover temporary files. Each test writes
// FILE_TEXT into a scratch folder, mounts it with load_registry and lets change_v set and flush
// one value. The file is then compared with CHANGED_TEXT, or with the old text where the write
// must be refused. load_registry has to come first, as change_v works on whatever is mounted.
const std::string FILE_TEXT = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"old\"\n";
const std::string CHANGED_TEXT = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"new\"\n";

// Success means that both the set and the flush succeeded; a failed open or set is returned before
// any flush. The 4 bytes are "new" and its terminator.
LONG change_v() {
    HKEY key;
    LONG status = RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>("new"), 4);
    if (status == ERROR_SUCCESS) status = RegFlushKey(key);
    RegCloseKey(key);
    return status;
}

TEST(FileCommit, AGroupMemberWhoEditsASharedFileKeepsItsGroupAndMode) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a member of another group";
    const std::string folder = make_scratch_folder();
    const gid_t USERS = 100, NOBODY = 65534;
    const std::string shared = folder + "/shared", path = shared + "/team.reg";
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0775), 0);
    ASSERT_EQ(chown(shared.c_str(), 0, USERS), 0);
    // The umask may cut the mode given to mkdir, so the group's write bit is set again. The editor
    // needs it to create a file in this folder and rename it over the old one.
    ASSERT_EQ(chmod(shared.c_str(), 0775), 0);
    write_file(path, FILE_TEXT);
    ASSERT_EQ(chown(path.c_str(), 0, USERS), 0);
    ASSERT_EQ(chmod(path.c_str(), 0664), 0);

    const pid_t editor = fork();
    if (editor == 0) {
        const gid_t groups[] = {USERS};
        // The user goes last: once setuid has given up root, the process may no longer change its
        // groups.
        if (setgroups(1, groups) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(3);
        load_registry({path});
        _exit(change_v() == ERROR_SUCCESS ? 0 : 1);
    }
    int status = 0;
    waitpid(editor, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(path), CHANGED_TEXT);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // A file newly created by the editor would normally get the editor's own group, 65534, so
    // finding 100 shows that the group was carried over.
    EXPECT_EQ(info.st_gid, USERS) << "the group keeps its write access";
    EXPECT_EQ(info.st_mode & 07777, 0664u);
    EXPECT_EQ(info.st_uid, NOBODY) << "saving by rename makes the editor the owner, as any editor does";
}

TEST(FileCommit, AFileWithOtherHardLinksIsWrittenOnlyWhenSplittingThemIsAllowed) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/a.reg", other = folder + "/backup.reg";
    write_file(path, FILE_TEXT);
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0);
    load_registry({path});
    unsetenv("HIVEHOUND_SPLIT_LINKS");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(change_v(), ERROR_ACCESS_DENIED);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("1 other hard links"), std::string::npos) << said;
    EXPECT_NE(said.find("HIVEHOUND_SPLIT_LINKS=1"), std::string::npos) << said;
    EXPECT_EQ(read_file(path), FILE_TEXT);

    setenv("HIVEHOUND_SPLIT_LINKS", "1", 1);
    load_registry({path});
    EXPECT_EQ(change_v(), ERROR_SUCCESS);
    // The variable belongs to the whole process, so it is removed before it can reach a later
    // test.
    unsetenv("HIVEHOUND_SPLIT_LINKS");
    EXPECT_EQ(read_file(path), CHANGED_TEXT);
    EXPECT_EQ(read_file(other), FILE_TEXT) << "the other name keeps the file it had";
}

TEST(FileCommit, TemporaryFilesOfGoneWritersAreRemovedAndALiveWritersAreKept) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/a.reg";
    write_file(path, FILE_TEXT);
    const std::string stale = path + ".hivehound-Ab12cd", live = path + ".hivehound-Zz99yy";
    // Neither name is a temporary file of a.reg: the first does not end in six letters or digits,
    // the second belongs to b.reg.
    const std::string unrelated[] = {path + ".hivehound-notes.txt", folder + "/b.reg.hivehound-Ab12cd"};
    for (const std::string &name : {stale, live, unrelated[0], unrelated[1]}) write_file(name, FILE_TEXT);
    // A flock belongs to the open file description, so it also holds against another open in this
    // same process. It stays open until the checks are done.
    const int held = open(live.c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0) << "a writer that still runs holds the lock of its temporary file";
    load_registry({path});
    EXPECT_EQ(change_v(), ERROR_SUCCESS);
    EXPECT_EQ(access(stale.c_str(), F_OK), -1) << "left by a writer that is gone";
    EXPECT_EQ(access(live.c_str(), F_OK), 0);
    for (const std::string &name : unrelated) EXPECT_EQ(access(name.c_str(), F_OK), 0) << name;
    close(held);
}

}  // namespace
