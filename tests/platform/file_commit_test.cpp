// A replaced registry file keeps its identity (group, mode, extended attributes and ACLs, other names), is
// written only where it was loaded (never through a link swapped in since), and what killed writers leave
// beside it goes with the next write; the lock file is refused when anyone else could hold it, and a wait
// for it is said and ends on a signal. The cases that span both formats run on a .reg file and on a hive.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <hivex.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/commit/file_commit.h"
#include "format/text_encoding.h"
#include "platform/posix/registry_seam.h"
#include "tests/platform/platform_fixture.h"
#include "tools/hive_build/empty_hive.h"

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

// The pieces that stand in the old file are copied from it by the kernel, in stretches; where the old file
// ends before them (another program cut it short meanwhile) their bytes are written instead, so the new file
// is what the pieces say either way.
TEST(FileCommit, PiecesOfTheOldFileAreCopiedFromItOrWrittenWhereItEndsTooSoon) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/pieces.reg";
    std::string old = "0123456789";
    for (int i = 0; old.size() < (9u << 20); ++i) old += "line " + std::to_string(i) + "\n";  // past one stretch
    const std::string_view bytes = old;
    const std::vector<CommitPiece> pieces = {{bytes.substr(2), true, 2}, {"NEW"}, {bytes.substr(0, 3), true, 0}};
    const std::string expected = old.substr(2) + "NEW" + old.substr(0, 3);
    for (const size_t kept : {old.size(), size_t{5}}) {
        SCOPED_TRACE("old file of " + std::to_string(kept) + " bytes");
        write_file(path, old.substr(0, kept));
        CommitTarget target;
        ASSERT_EQ(target.pin(path), 0);
        CommitLock lock;
        std::string why;
        ASSERT_EQ(lock.acquire(target, &why), 0) << why;
        const int old_fd = target.open_file(O_RDONLY);
        struct stat held;
        ASSERT_EQ(fstat(old_fd, &held), 0);
        CommitFailure failure;
        EXPECT_TRUE(commit_replace_file(target, old_fd, held, pieces, &failure)) << failure.step;
        close(old_fd);
        EXPECT_TRUE(read_file(path) == expected);
    }
}

// Both formats, each file holding HKEY_CURRENT_USER\A "v" = "old".
struct FileKind {
    const char *what;
    const char *name;  // in its folder; a hive's name mounts it at HKEY_CURRENT_USER
    void (*make)(const std::string &path);
};

void make_reg_file(const std::string &path) { write_file(path, FILE_TEXT); }

void make_hive_file(const std::string &path) {
    write_file(path, empty_hive_bytes("NTUSER.DAT"));
    hive_h *hive = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
    ASSERT_NE(hive, nullptr);
    const hive_node_h key = hivex_node_add_child(hive, hivex_root(hive), "A");
    std::string raw = utf8_to_utf16le(std::string("old") + '\0');
    hive_set_value value{const_cast<char *>("v"), hive_t_REG_SZ, raw.size(), &raw[0]};
    ASSERT_EQ(hivex_node_set_value(hive, key, &value, 0), 0);
    ASSERT_EQ(hivex_commit(hive, nullptr, 0), 0);
    hivex_close(hive);
}

const FileKind KINDS[] = {{".reg file", "a.reg", make_reg_file}, {"hive", "NTUSER.DAT", make_hive_file}};

// Sets "v" without committing: the change waits in memory, as it does while a prompt waits.
LONG accept_v(const char *data) {
    HKEY key;
    LONG status = RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>(data),
                            static_cast<DWORD>(strlen(data) + 1));
    RegCloseKey(key);
    return status;
}

// "v" of the file at `path`, as a run that loads it reads it.
std::string stored_v(const std::string &path) {
    load_registry({path});
    const std::string dump = dump_root(HKEY_CURRENT_USER), before = "\\A \"v\" 1 ", after = "\\0\n";
    if (dump.compare(0, before.size(), before) != 0 || dump.size() < before.size() + after.size()) return dump;
    return dump.substr(before.size(), dump.size() - before.size() - after.size());
}

// What a run saw that loads `path`, accepts "v" = "new", meets `meanwhile` and then commits. It runs in a
// child process: a commit that fails sets the exit status of the process it ran in (commit_policy.h).
struct CommitRun {
    bool accepted = false, committed = false, failed = false;  // failed: registry_failed() at its end
    std::string said;                                          // on its standard error
};

CommitRun commit_apart(const std::string &path, const std::function<void()> &meanwhile) {
    const std::string errors = make_scratch_folder() + "/stderr";
    const pid_t run = fork();
    if (run == 0) {
        if (!freopen(errors.c_str(), "w", stderr)) _exit(0);
        load_registry({path});
        commit_policy_set_interval_ms(60 * 1000);
        if (accept_v("new") != ERROR_SUCCESS) {
            fflush(stderr);
            _exit(1);
        }
        meanwhile();
        const LONG flushed = RegFlushKey(HKEY_CURRENT_USER);
        fflush(stderr);
        _exit(2 | (flushed == ERROR_SUCCESS ? 4 : 0) | (registry_failed() ? 8 : 0));
    }
    int status = 0;
    waitpid(run, &status, 0);
    CommitRun seen;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
    seen.accepted = (code & 2) != 0;
    seen.committed = (code & 4) != 0;
    seen.failed = (code & 8) != 0;
    seen.said = read_file(errors);
    return seen;
}

std::string real_path_of(const std::string &path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

bool is_link(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The places of one swap: the file's folder as the user named it, and a folder of someone else's files.
struct SwapPlaces {
    std::string top, folder, path, private_folder, private_file;
};

void file_by_link(const SwapPlaces &at) {
    unlink(at.path.c_str());
    symlink(at.private_file.c_str(), at.path.c_str());
}
void folder_by_link(const SwapPlaces &at) {
    rename(at.folder.c_str(), (at.top + "/moved").c_str());
    symlink(at.private_folder.c_str(), at.folder.c_str());
}
void file_by_another_owners(const SwapPlaces &at) {
    rename(at.private_file.c_str(), at.path.c_str());
}

struct SwapCase {
    const char *what;
    void (*swap)(const SwapPlaces &);
    const char *said;      // on standard error when the write is refused; "" when it is written
    bool needs_root;       // to give a file to another user
};

const SwapCase SWAP_CASES[] = {
    {"the file replaced by a link to another file", file_by_link, "was replaced by a symbolic link", false},
    {"the folder replaced by a link to another folder: the loaded file is written where it now is", folder_by_link,
     "", false},
    {"the file replaced by a file of another owner", file_by_another_owners, "was replaced by a file of another owner",
     true},
};

// Another user swaps the file or its folder while a change waits (at a prompt, say): the write goes to the
// file that was loaded, or nowhere, and never to the file that the swap points at.
TEST(FileCommit, AWriteNeverReachesAFileSwappedInAfterLoading) {
    std::string skipped;
    for (const FileKind &kind : KINDS) {
        for (const SwapCase &c : SWAP_CASES) {
            if (c.needs_root && geteuid() != 0) {
                skipped = c.what;
                continue;
            }
            SwapPlaces at;
            at.top = make_scratch_folder();
            at.folder = at.top + "/shared";
            at.path = at.folder + "/" + kind.name;
            at.private_folder = c.swap == file_by_another_owners ? at.folder : at.top + "/private";
            at.private_file = at.private_folder + "/" + (c.swap == file_by_another_owners ? "other" : kind.name);
            mkdir(at.folder.c_str(), 0755);
            mkdir(at.private_folder.c_str(), 0700);
            kind.make(at.path);
            kind.make(at.private_file);
            if (c.needs_root) {
                ASSERT_EQ(chown(at.private_file.c_str(), 65534, 65534), 0);
            }
            const std::string where = std::string(kind.what) + ", " + c.what;
            const std::string swapped_in = read_file(at.private_file);
            const CommitRun run = commit_apart(at.path, [&]() { c.swap(at); });
            ASSERT_TRUE(run.accepted) << where << ": " << run.said;
            const std::string swapped_in_now = c.swap == file_by_another_owners ? at.path : at.private_file;
            EXPECT_EQ(read_file(swapped_in_now), swapped_in) << where << ": what was swapped in is never written";
            if (*c.said) {
                EXPECT_FALSE(run.committed) << where;
                EXPECT_TRUE(run.failed) << where;
                EXPECT_NE(run.said.find(c.said), std::string::npos) << where << ": " << run.said;
                if (c.swap == file_by_link) {
                    EXPECT_TRUE(is_link(at.path)) << where;
                }
            } else {
                EXPECT_TRUE(run.committed) << where << ": " << run.said;
                EXPECT_EQ(stored_v(at.top + "/moved/" + kind.name), "new") << where;
            }
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << "the other cases ran; \"" << skipped << "\" needs root to give a file to another user";
}

// A link that the user names is followed once, when the file is loaded: the file it leads to is written,
// and the link stays a link.
TEST(FileCommit, ALinkNamedByTheUserLeadsTheWriteToItsFile) {
    for (const FileKind &kind : KINDS) {
        const std::string folder = make_scratch_folder();
        const std::string file = folder + "/real/" + kind.name, link = folder + "/" + kind.name;
        mkdir((folder + "/real").c_str(), 0755);
        kind.make(file);
        ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
        load_registry({link});
        ASSERT_EQ(accept_v("new"), ERROR_SUCCESS) << kind.what;
        ASSERT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS) << kind.what;
        EXPECT_TRUE(is_link(link)) << kind.what;
        EXPECT_EQ(stored_v(file), "new") << kind.what;
        EXPECT_EQ(access((file + ".hivehound-lock").c_str(), F_OK), 0) << kind.what << ": the lock is beside the file";
    }
}

std::string getfacl(const std::string &path) { return command_output("getfacl -p '" + path + "'"); }

std::string attribute(const std::string &path, const char *name) {
    char value[256];
    const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? "(none)" : std::string(value, static_cast<size_t>(size));
}

// A file of mode 600 that one more user may write through an ACL shows group bits rw-, which are the ACL's
// mask: the new file gets the ACL itself, so the group gains nothing and the named user keeps its access.
TEST(FileCommit, AWriteKeepsTheFilesAclsAndExtendedAttributes) {
    if (system("command -v setfacl >/dev/null && command -v getfacl >/dev/null") != 0)
        GTEST_SKIP() << "needs setfacl and getfacl (Debian package acl)";
    for (const FileKind &kind : KINDS) {
        const std::string path = make_scratch_folder() + "/" + kind.name;
        kind.make(path);
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        if (system(("setfacl -m u:nobody:rw '" + path + "'").c_str()) != 0)
            GTEST_SKIP() << "the temporary folder's file system takes no ACLs";
        const std::string note = "exported by hand";
        if (setxattr(path.c_str(), "user.origin", note.data(), note.size(), 0) != 0)
            GTEST_SKIP() << "the temporary folder's file system takes no user attributes";
        const std::string acl = getfacl(path);
        ASSERT_NE(acl.find("user:nobody:rw-"), std::string::npos) << acl;
        load_registry({path});
        ASSERT_EQ(accept_v("new"), ERROR_SUCCESS) << kind.what;
        ASSERT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS) << kind.what;
        EXPECT_EQ(stored_v(path), "new") << kind.what;
        EXPECT_EQ(getfacl(path), acl) << kind.what;
        EXPECT_EQ(attribute(path, "user.origin"), note) << kind.what;
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0660u) << kind.what << ": the group bits are the mask";
    }
}

// An attribute that the writer may read but not set (a file capability, which needs CAP_SETFCAP) refuses
// the write rather than leave the new file without it.
TEST(FileCommit, AnAttributeThatCannotBeCarriedRefusesTheWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file a capability and its writer none";
    const uid_t NOBODY = 65534;
    for (const FileKind &kind : KINDS) {
        const std::string folder = make_scratch_folder();
        const std::string path = folder + "/" + kind.name, errors = folder + "/stderr";
        ASSERT_EQ(chown(folder.c_str(), NOBODY, NOBODY), 0);
        kind.make(path);
        ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0);
        // struct vfs_cap_data, revision 2: CAP_NET_BIND_SERVICE permitted.
        const unsigned char capability[20] = {0, 0, 0, 2, 0, 4, 0, 0};
        if (setxattr(path.c_str(), "security.capability", capability, sizeof capability, 0) != 0)
            GTEST_SKIP() << "the temporary folder's file system takes no file capabilities";
        const std::string before = read_file(path);
        const pid_t writer = fork();
        if (writer == 0) {
            if (!freopen(errors.c_str(), "w", stderr) || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(3);
            load_registry({path});
            if (accept_v("new") != ERROR_SUCCESS) _exit(4);
            const LONG flushed = RegFlushKey(HKEY_CURRENT_USER);
            fflush(stderr);
            _exit(flushed == ERROR_SUCCESS ? 5 : 0);
        }
        int status = 0;
        waitpid(writer, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kind.what << ": " << status;
        EXPECT_EQ(read_file(path), before) << kind.what;
        const std::string said = read_file(errors);
        EXPECT_NE(said.find("cannot keep the extended attribute \"security.capability\" of"), std::string::npos)
            << kind.what << ": " << said;
        EXPECT_EQ(system(("ls '" + folder + "' | grep -q 'hivehound-[A-Za-z0-9]\\{6\\}$'").c_str()) == 0, false)
            << kind.what << ": the new file is gone";
    }
}

struct LockFileCase {
    const char *what;
    void (*make)(const std::string &lock_path);
    const char *said;
    bool needs_root;
};

void lock_of_another_user(const std::string &lock) {
    write_file(lock, "");
    chown(lock.c_str(), 65534, 65534);
    chmod(lock.c_str(), 0644);
}
void lock_as_link(const std::string &lock) { symlink((lock + ".elsewhere").c_str(), lock.c_str()); }
void lock_as_fifo(const std::string &lock) { mkfifo(lock.c_str(), 0600); }

const LockFileCase LOCK_FILE_CASES[] = {
    {"a lock file of another user, who could keep every writer waiting", lock_of_another_user,
     "belongs to user 65534, who is neither root nor the file's owner", true},
    {"a lock file that is a link, which is not followed", lock_as_link, "is a symbolic link, which is not followed",
     false},
    {"a lock file that is a FIFO", lock_as_fifo, "is not a regular file", false},
};

TEST(FileCommit, ALockFileThatOthersCouldHoldOrThatLeadsElsewhereIsRefused) {
    std::string skipped;
    for (const FileKind &kind : KINDS) {
        for (const LockFileCase &c : LOCK_FILE_CASES) {
            if (c.needs_root && geteuid() != 0) {
                skipped = c.what;
                continue;
            }
            const std::string path = make_scratch_folder() + "/" + kind.name, lock = path + ".hivehound-lock";
            kind.make(path);
            c.make(lock);
            const std::string before = read_file(path);
            const CommitRun run = commit_apart(path, []() {});
            ASSERT_TRUE(run.accepted) << kind.what << ", " << c.what << ": " << run.said;
            EXPECT_FALSE(run.committed) << kind.what << ", " << c.what;
            EXPECT_TRUE(run.failed) << kind.what << ", " << c.what;
            EXPECT_NE(run.said.find(c.said), std::string::npos) << kind.what << ", " << c.what << ": " << run.said;
            EXPECT_EQ(read_file(path), before) << kind.what << ", " << c.what;
            EXPECT_EQ(access((lock + ".elsewhere").c_str(), F_OK), -1) << kind.what << ", " << c.what;
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << "the other cases ran; \"" << skipped << "\" needs root to give it to another user";
}

// Whoever can open the lock file can keep every writer waiting: a new one is open to the classes of users
// that may write the file, whatever the umask. It is the file's owner's (where root writes another user's
// file), so that the owner's own runs can take it later.
TEST(FileCommit, ANewLockFileIsOpenOnlyToThoseWhoMayWriteTheFile) {
    const struct {
        mode_t file, lock;
    } MODES[] = {{0644, 0600}, {0600, 0600}, {0664, 0660}, {0620, 0620}, {0666, 0666}};
    const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
    const mode_t umask_before = umask(0077);
    for (const FileKind &kind : KINDS) {
        for (const auto &modes : MODES) {
            const std::string path = make_scratch_folder() + "/" + kind.name;
            kind.make(path);
            ASSERT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
            ASSERT_EQ(chmod(path.c_str(), modes.file), 0);
            load_registry({path});
            ASSERT_EQ(accept_v("new"), ERROR_SUCCESS) << kind.what;
            ASSERT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS) << kind.what;
            struct stat info;
            ASSERT_EQ(lstat((path + ".hivehound-lock").c_str(), &info), 0) << kind.what;
            EXPECT_EQ(info.st_mode & 07777, modes.lock) << kind.what << ", a file of mode " << std::oct << modes.file;
            EXPECT_EQ(info.st_uid, owner) << kind.what;
        }
    }
    umask(umask_before);
}

// Reads from `fd` into *text until it holds `wanted` or `milliseconds` pass; true when it does.
bool read_until(int fd, const std::string &wanted, int milliseconds, std::string *text) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (text->find(wanted) != std::string::npos) return true;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= milliseconds) return false;
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(milliseconds - spent)) <= 0) continue;
        char buffer[512];
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return text->find(wanted) != std::string::npos;
        text->append(buffer, static_cast<size_t>(got));
    }
}

// Waits up to `milliseconds` for `child` to end; false (and the child killed) when it does not.
bool ends_within(pid_t child, int milliseconds, int *status) {
    for (int waited = 0; waited < milliseconds; waited += 10) {
        if (waitpid(child, status, WNOHANG) == child) return true;
        usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, status, 0);
    return false;
}

// Another process holds a shared flock on the lock file: the writer says after a second what it waits for,
// and the signal ends the wait and the run at once, with the change committed before it in the file and the
// one that waited not.
TEST(FileCommit, AWaitForTheLockIsSaidAndEndsAtOnceOnASignal) {
    const struct {
        const FileKind &kind;
        int signal_number;
    } CASES[] = {{KINDS[0], SIGINT}, {KINDS[1], SIGTERM}};
    for (const auto &c : CASES) {
        const std::string path = make_scratch_folder() + "/" + c.kind.name, lock = path + ".hivehound-lock";
        c.kind.make(path);
        int errors[2], ready[2], go[2];
        ASSERT_EQ(pipe(errors), 0);
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        const pid_t writer = fork();
        if (writer == 0) {
            dup2(errors[1], 2);
            load_registry({path});
            commit_policy_set_interval_ms(60 * 1000);
            if (accept_v("first") != ERROR_SUCCESS || RegFlushKey(HKEY_CURRENT_USER) != ERROR_SUCCESS) _exit(3);
            char byte = 0;
            if (write(ready[1], "r", 1) != 1 || read(go[0], &byte, 1) != 1) _exit(4);
            if (accept_v("second") != ERROR_SUCCESS) _exit(5);
            RegFlushKey(HKEY_CURRENT_USER);  // waits for the lock
            _exit(6);
        }
        close(errors[1]);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << c.kind.what << ": the first change was committed";
        const int holder = open(lock.c_str(), O_RDONLY);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_SH), 0);
        ASSERT_EQ(write(go[1], "g", 1), 1);
        std::string said;
        const std::string note = "hivehound: waiting for " + real_path_of(lock) + ", held by another run...";
        EXPECT_TRUE(read_until(errors[0], note, 5000, &said)) << c.kind.what << ": " << said;
        kill(writer, c.signal_number);
        int status = 0;
        EXPECT_TRUE(ends_within(writer, 2000, &status)) << c.kind.what << ": the wait ignored the signal";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << c.kind.what << ": " << status;
        close(holder);
        for (int fd : {errors[0], ready[0], ready[1], go[0], go[1]}) close(fd);
        EXPECT_EQ(stored_v(path), "first")
            << c.kind.what << ": what was committed stays, the change that waited is not written";
    }
}

// A write refused because the file system is read-only says so once on standard error, beside the status
// "Access is denied." that each write returns. Run in a mount namespace of its own, where a folder is
// mounted again read-only.
TEST(FileCommit, AReadOnlyFileSystemIsNamedOnceAsTheReasonOfRefusedWrites) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a folder read-only";
    for (const FileKind &kind : KINDS) {
        const std::string top = make_scratch_folder();
        const std::string folder = top + "/mounted", path = folder + "/" + kind.name, errors = top + "/stderr";
        mkdir(folder.c_str(), 0755);
        kind.make(path);
        const pid_t run = fork();
        if (run == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                _exit(77);
            if (!freopen(errors.c_str(), "w", stderr)) _exit(3);
            load_registry({path});
            for (int attempt = 0; attempt < 2; ++attempt) {
                HKEY key;
                if (RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_READ, &key) != ERROR_SUCCESS) _exit(4);
                const LONG status = RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>("new"), 4);
                if (status != ERROR_ACCESS_DENIED) _exit(5);
                RegCloseKey(key);
            }
            fflush(stderr);
            _exit(0);
        }
        int status = 0;
        waitpid(run, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount here (no mount namespace)";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kind.what << ": " << status;
        const std::string said = read_file(errors);
        const std::string line = "hivehound: cannot write " + path + ": Read-only file system\n";
        const size_t first = said.find(line);
        EXPECT_NE(first, std::string::npos) << kind.what << ": " << said;
        EXPECT_EQ(said.find(line, first + 1), std::string::npos) << kind.what << ": once per file: " << said;
    }
}

}  // namespace
