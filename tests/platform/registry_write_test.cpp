// Writes through RegSetValueExA back into the .reg files: every other byte of the file kept in each
// encoding and line-end style, the value in the file's own form, two processes writing one file, and
// signals arriving while a write is under way.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/reg_file/file_mapping.h"
#include "platform/posix/reg_file/reg_file.h"
#include "platform/posix/registry_seam.h"
#include "tests/oracle/reg_event_parser.h"
#include "tests/platform/platform_fixture.h"

namespace {

// Holds the header without a line end, so that each text adds its own "\n" or "\r\n". The tables
// below build their strings from it before main runs, and objects of one source file are
// initialised from top to bottom, so it must stay above them.
const std::string V5 = "Windows Registry Editor Version 5.00";

// One write and the whole file it must leave behind. The files are loaded in the order given, so
// where two of them set the same value, the last one wins and is the one that must change.
struct WriteCase {
    const char *what;
    std::vector<std::string> files;  // the written file is the last one
    const char *key;
    const char *name;
    DWORD type;
    std::string data;      // as RegSetValueExA gets it
    std::string expected;  // the last file afterwards
};

// Adds the terminating zero as a counted byte: sz("new") has size 4, and that size is passed on as
// the data length. A literal with a zero inside would be cut at that zero on its way into the
// parameter, so such data are built with std::string(text, count) instead.
std::string sz(const std::string &text) { return text + '\0'; }

const WriteCase WRITE_CASES[] = {
    {"a text in a UTF-8 LF file: only its line changes; comments, blanks and order stay",
     {V5 + "\n\n; top\n[HKEY_CURRENT_USER\\A]\n\"x\"=\"1\"\n\"v\"=\"old\"   \n\n; tail\n\"y\"=dword:00000001\n"},
     "A", "v", REG_SZ, sz("new"),
     V5 + "\n\n; top\n[HKEY_CURRENT_USER\\A]\n\"x\"=\"1\"\n\"v\"=\"new\"\n\n; tail\n\"y\"=dword:00000001\n"},
    {"UTF-8 with a byte-order mark and CRLF: quotes and backslashes are escaped",
     {"\xEF\xBB\xBF" + V5 + "\r\n\r\n[HKCU\\A]\r\n\"v\"=\"old\"\r\n\"w\"=\"2\"\r\n"},
     "A", "v", REG_SZ, sz("C:\\\"q\""),
     "\xEF\xBB\xBF" + V5 + "\r\n\r\n[HKCU\\A]\r\n\"v\"=\"C:\\\\\\\"q\\\"\"\r\n\"w\"=\"2\"\r\n"},
    {"UTF-16LE: a hex(2) value over two lines becomes hex(2) in UTF-16 again",
     {as_utf16_file(V5 + "\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"E\"=hex(2):25,00,41,00,25,00,\\\r\n  00,00\r\n"
                         "\"s\"=\"\xE2\x82\xAC\"\r\n")},
     "A", "E", REG_EXPAND_SZ, sz("%\xC3\xA9%"),
     as_utf16_file(V5 + "\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"E\"=hex(2):25,00,e9,00,25,00,00,00\r\n"
                        "\"s\"=\"\xE2\x82\xAC\"\r\n")},
    {"UTF-16LE: a text value stays a text",
     {as_utf16_file(V5 + "\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"s\"=\"\xE2\x82\xAC\"\r\n")},
     "A", "s", REG_SZ, sz("\xF0\x9F\x98\x80 x"),
     as_utf16_file(V5 + "\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"s\"=\"\xF0\x9F\x98\x80 x\"\r\n")},
    {"REGEDIT4: hex(2) data stay single bytes",
     {"REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"E\"=hex(2):25,41,25,00\n"},
     "A", "E", REG_EXPAND_SZ, sz("%B%"),
     "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"E\"=hex(2):25,42,25,00\n"},
    {"the last line without a line end stays without one; the name keeps the file's spelling",
     {V5 + "\n[HKEY_CURRENT_USER\\A]\n\"Value\"=\"old\""},
     "a", "VALUE", REG_SZ, sz("new"),
     V5 + "\n[HKEY_CURRENT_USER\\A]\n\"Value\"=\"new\""},
    {"a new value of a key that the file names only as a parent goes into a section of its own at the end",
     {as_utf16_file(V5 + "\r\n\r\n[HKEY_CURRENT_USER\\Top\\Below]\r\n\"x\"=\"1\"")},
     "TOP", "n", REG_SZ, sz("new"),
     as_utf16_file(V5 + "\r\n\r\n[HKEY_CURRENT_USER\\Top\\Below]\r\n\"x\"=\"1\"\r\n\r\n[HKEY_CURRENT_USER\\Top]\r\n"
                        "\"n\"=\"new\"\r\n")},
    {"of a name given twice the later line is the live one and is the one changed",
     {V5 + "\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"first\"\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"second\"\n"},
     "A", "v", REG_SZ, sz("new"),
     V5 + "\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"first\"\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"new\"\n"},
    {"a value that a later file overrides is written into that file alone",
     {V5 + "\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"in one\"\n", V5 + "\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"in two\"\n"},
     "A", "v", REG_SZ, sz("new"),
     V5 + "\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"new\"\n"},
    {"a new value goes after the last line of its key's last section",
     {V5 + "\n[HKEY_CURRENT_USER\\A]\n\"x\"=\"1\"\n\n[HKEY_CURRENT_USER\\B]\n\"y\"=\"2\"\n"},
     "A", "new", REG_DWORD, std::string("\x2a\0\0\0", 4),
     V5 + "\n[HKEY_CURRENT_USER\\A]\n\"x\"=\"1\"\n\"new\"=dword:0000002a\n\n[HKEY_CURRENT_USER\\B]\n\"y\"=\"2\"\n"},
    {"the default value keeps its @",
     {V5 + "\n[HKEY_CURRENT_USER\\A]\n@=\"old\"\n\"v\"=\"1\"\n"},
     "A", "", REG_SZ, sz("new"),
     V5 + "\n[HKEY_CURRENT_USER\\A]\n@=\"new\"\n\"v\"=\"1\"\n"},
    {"a line that would delete a whole root is ignored, as loading ignores it: the value before it is written",
     {V5 + "\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"old\"\n[-HKEY_CURRENT_USER]\n"},
     "A", "v", REG_SZ, sz("new"),
     V5 + "\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"new\"\n[-HKEY_CURRENT_USER]\n"},
    {"a value from before a [-key] line of its parent is gone: the key made again gets it as a new value",
     {V5 + "\n[HKEY_CURRENT_USER\\P\\C]\n\"y\"=\"old\"\n[-HKEY_CURRENT_USER\\P]\n[HKEY_CURRENT_USER\\P\\C]\n\"z\"=\"1\"\n"},
     "P\\C", "y", REG_SZ, sz("new"),
     V5 + "\n[HKEY_CURRENT_USER\\P\\C]\n\"y\"=\"old\"\n[-HKEY_CURRENT_USER\\P]\n[HKEY_CURRENT_USER\\P\\C]\n\"z\"=\"1\"\n"
     "\"y\"=\"new\"\n"},
    {"a text with a line break cannot be a \"...\" line and becomes hex(1)",
     {V5 + "\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"old\"\n"},
     "A", "v", REG_SZ, sz("a\nb"),
     V5 + "\n[HKEY_CURRENT_USER\\A]\n\"v\"=hex(1):61,00,0a,00,62,00,00,00\n"},
};

// Opens the key, stores the value and commits at once. The first failing step gives the result, so
// a caller sees a refusal by RegSetValueExA and a conflict found only at the flush in the same
// way. Once the key is open, it is closed on every path.
LONG set_value(const char *path, const char *name, DWORD type, const std::string &data) {
    HKEY key;
    LONG status = RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE *>(data.data()),
                            static_cast<DWORD>(data.size()));
    if (status == ERROR_SUCCESS) status = RegFlushKey(key);  // in the file now, not within the second
    RegCloseKey(key);
    return status;
}

// Each case also with the index made beside the walk, as a run that is going to write has it made.
TEST(RegistryWrite, OnlyTheChangedValuesLinesChangeInTheFilesOwnForm) {
    const std::string folder = make_scratch_folder();
    for (const bool prepared : {false, true}) {
        for (const WriteCase &test : WRITE_CASES) {
            std::vector<std::string> paths;
            for (size_t i = 0; i < test.files.size(); ++i) {
                paths.push_back(folder + "/f" + std::to_string(i) + ".reg");
                write_file(paths.back(), test.files[i]);
            }
            load_registry(paths);
            if (prepared) registry_prepare_writes();
            ASSERT_EQ(set_value(test.key, test.name, test.type, test.data), ERROR_SUCCESS) << test.what;
            EXPECT_EQ(read_file(paths.back()), test.expected) << test.what;
            for (size_t i = 0; i + 1 < paths.size(); ++i)
                EXPECT_EQ(read_file(paths[i]), test.files[i]) << test.what;
            const std::string in_memory = dump_root(HKEY_CURRENT_USER);
            load_registry(paths);
            EXPECT_EQ(dump_root(HKEY_CURRENT_USER), in_memory) << test.what << ": the file reads back as written";
        }
    }
}

// Makes a hex(2) value far too long for one line. The 3000 letters, the accented one and the
// terminator are 3002 UTF-16 units or 6004 bytes, and at three characters for each byte that is
// about 18000 characters to be folded.
TEST(RegistryWrite, LongHexDataWrapAndReadBack) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/long.reg";
    write_file(path, V5 + "\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"E\"=hex(2):41,00,00,00\r\n\"after\"=\"x\"\r\n");
    load_registry({path});
    // The accented letter at the end takes two bytes in UTF-8 but one unit in UTF-16, so a length
    // counted in the wrong unit would show in the dump below.
    const std::string text = std::string(3000, 'q') + "\xC3\xA9";
    ASSERT_EQ(set_value("A", "E", REG_EXPAND_SZ, sz(text)), ERROR_SUCCESS);
    const std::string file = read_file(path);
    size_t longest = 0, start = 0;
    // Measures each line without its "\r\n" and then steps over those two bytes. Text after the
    // last line end would not be measured, but the file ends with one.
    for (size_t end; (end = file.find("\r\n", start)) != std::string::npos; start = end + 2)
        longest = std::max(longest, end - start);
    EXPECT_LE(longest, 80u) << "hex lines wrap at 80 columns as regedit's do";
    // The value grows over many lines, and the line after it must still follow as a line of its
    // own.
    EXPECT_NE(file.find("\r\n\"after\"=\"x\"\r\n"), std::string::npos);
    load_registry({path});
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "\\A \"E\" 2 " + text + "\\0\n\\A \"after\" 1 x\\0\n");
}

// Also when the index of the file as loaded was begun before the other program wrote (a large file: its
// digest is made apart): that index is not trusted for the file in its place.
TEST(RegistryWrite, AValueChangedByAnotherProgramAfterLoadingIsNotOverwritten) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/shared.reg";
    for (const bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "index begun at loading" : "index made at the first write");
        const std::string padding = prepared ? "; " + std::string(5 << 20, 'p') + "\n" : "";
        write_file(path, V5 + "\n" + padding + "[HKEY_CURRENT_USER\\A]\n\"a\"=\"1\"\n\"b\"=\"1\"\n\"c\"=\"1\"\n");
        load_registry({path});
        if (prepared) registry_prepare_writes();
        // a changed, c gone
        const std::string theirs = V5 + "\n[HKEY_CURRENT_USER\\A]\n\"a\"=\"theirs\"\n\"b\"=\"1\"\n";
        write_file(path, theirs);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(set_value("A", "a", REG_SZ, sz("mine")), ERROR_WRITE_FAULT);
        EXPECT_EQ(set_value("A", "c", REG_SZ, sz("mine")), ERROR_FILE_NOT_FOUND);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("\"a\" was changed by another program"), std::string::npos) << said;
        EXPECT_EQ(read_file(path), theirs);
        ASSERT_EQ(set_value("A", "b", REG_SZ, sz("mine")), ERROR_SUCCESS) << "a value nobody else touched";
        EXPECT_EQ(read_file(path), V5 + "\n[HKEY_CURRENT_USER\\A]\n\"a\"=\"theirs\"\n\"b\"=\"mine\"\n");
        ASSERT_EQ(set_value("A", "b", REG_SZ, sz("mine again")), ERROR_SUCCESS)
            << "this run's own change is no conflict";
    }
}

// The first write's index held back until `index_released`, on its thread (reg_file_seam_before_prepared_index).
std::atomic<bool> index_released{false};
void hold_index() {
    while (!index_released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LONG change_value(HKEY root, const char *path, const char *name, const std::string &data) {
    HKEY key;
    LONG status = RegOpenKeyExA(root, path, 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(data.data()),
                            static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return status;
}

// Changes that come while the index that a run began before its walk is not ready are accepted at once and
// checked once it is: the file, the statuses and the messages are those of a run whose changes waited for
// it. A change that the check could refuse waits for it (a text with an odd UTF-16 byte, refused). (Were the
// first changes to wait for the index, which is held until after them, the test would not end.) Also with
// the index made at the first change, for the file and the messages to compare.
TEST(RegistryWrite, ChangesThatComeBeforeTheIndexIsReadyEndAsIfTheyHadWaitedForIt) {
    const std::string text = V5 + "\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"s\"=\"old\"\r\n\"odd\"=hex(2):41,00,42\r\n"
                                  "[HKEY_CLASSES_ROOT\\.x]\r\n\"c\"=\"old\"\r\n"
                                  "[HKEY_CURRENT_USER\\A]\r\n\"t\"=\"old\"\r\n";
    std::string files[2], said[2];
    for (const bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "index begun before the changes" : "index made at the first change");
        const std::string path = make_scratch_folder() + "/shared.reg";
        write_file(path, as_utf16_file(text));
        load_registry({path});
        index_released = !prepared;
        reg_file_seam_before_prepared_index = hold_index;
        if (prepared) registry_prepare_writes();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(change_value(HKEY_CURRENT_USER, "A", "s", sz("new s")), ERROR_SUCCESS);
        EXPECT_EQ(change_value(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.x", "c", sz("new c")), ERROR_SUCCESS);
        EXPECT_EQ(change_value(HKEY_CURRENT_USER, "A", "s", sz("newer s")), ERROR_SUCCESS);
        // Refused by the check, so it waits for the index, which comes a moment later.
        std::thread release([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            index_released = true;
        });
        EXPECT_EQ(change_value(HKEY_CURRENT_USER, "A", "odd", sz("x")), ERROR_INVALID_DATA);
        release.join();
        EXPECT_EQ(change_value(HKEY_CURRENT_USER, "A", "t", sz("new t")), ERROR_SUCCESS);
        EXPECT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
        said[prepared] = ::testing::internal::GetCapturedStderr();
        for (size_t at; (at = said[prepared].find(path)) != std::string::npos;)
            said[prepared].replace(at, path.size(), "FILE");
        reg_file_seam_before_prepared_index = nullptr;
        files[prepared] = read_file(path);
    }
    EXPECT_EQ(files[0], as_utf16_file(V5 + "\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"s\"=\"newer s\"\r\n"
                                          "\"odd\"=hex(2):41,00,42\r\n[HKEY_CLASSES_ROOT\\.x]\r\n\"c\"=\"new c\"\r\n"
                                          "[HKEY_CURRENT_USER\\A]\r\n\"t\"=\"new t\"\r\n"));
    EXPECT_TRUE(files[1] == files[0]);
    EXPECT_NE(said[0].find("odd number of bytes"), std::string::npos) << said[0];
    EXPECT_EQ(said[1], said[0]);
}

// One change of a sequence. The same steps are run through open handles and through set_value, so
// a step carries all that a single write needs, with the data as raw bytes and any terminator
// included.
struct WriteStep {
    const char *key;
    const char *name;
    DWORD type;
    std::string data;
};

// Gives binary data that are the same in each run. Seed 1 yields 1, 38, 75 and so on, modulo 256.
// As 37 is odd, the first 256 bytes are all different, so a lost or swapped byte shows up in the
// comparison.
std::string bytes_of(size_t count, int seed) {
    std::string bytes;
    for (size_t i = 0; i < count; ++i) bytes += static_cast<char>((i * 37 + seed) & 0xFF);
    return bytes;
}

// Changes that move the lines after them: a value grows from one line to several and shrinks back, new
// values go after a key's last section and after a last line without a line end, one value is changed
// twice, and the key given twice, the deleted key and the comments stay where they are. One value's lines
// grow past what an index slot holds of a length (about 90 KB), move with the changes before them, and
// shrink back.
const WriteStep GROWING_AND_SHRINKING_STEPS[] = {
    {"B", "bin", REG_BINARY, bytes_of(200, 1)},
    {"A", "s", REG_SZ, sz("two\nlines")},
    {"B", "bin", REG_BINARY, bytes_of(30000, 4)},
    {"A", "new", REG_DWORD, std::string("\x07\0\0\0", 4)},
    {"A\\C", "last", REG_BINARY, bytes_of(90, 2)},
    {"A\\C", "added at the end", REG_SZ, sz("x")},
    {"B", "bin", REG_BINARY, bytes_of(3, 3)},
    {"A", "s", REG_SZ, sz("one line again")},
    {"A", "new", REG_DWORD, std::string("\x08\0\0\0", 4)},
    {"B", "after", REG_SZ, sz("moved")},
    {"A\\C", "added at the end", REG_EXPAND_SZ, sz(std::string(150, 'e'))},
};

// Applies GROWING_AND_SHRINKING_STEPS through handles held open, committing after each step or once at the
// end, and returns the registry as this run holds it in memory afterwards.
std::string apply_steps(bool commit_each) {
    // Filled in the order A, B, A\C, which the index chosen for each step below depends on.
    std::vector<HKEY> keys;
    for (const char *path : {"A", "B", "A\\C"}) {
        // The slot is added first so that RegOpenKeyExA can write the handle straight into it. Its
        // address is used for that call only, so it does not matter that the vector may move its
        // elements in the next round.
        keys.emplace_back();
        EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_ALL_ACCESS, &keys.back()), ERROR_SUCCESS);
    }
    for (const WriteStep &step : GROWING_AND_SHRINKING_STEPS) {
        const std::string path = step.key;
        // Each path other than A or B falls through to the handle of A\C. A step for a fourth key
        // would need a handle and a branch here, or it would be written to the wrong key without
        // an error.
        HKEY key = keys[path == "A" ? 0 : path == "B" ? 1 : 2];
        EXPECT_EQ(RegSetValueExA(key, step.name, 0, step.type, reinterpret_cast<const BYTE *>(step.data.data()),
                                 static_cast<DWORD>(step.data.size())),
                  ERROR_SUCCESS)
            << step.name;
        if (commit_each) {
            EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);
        }
    }
    // When the steps are not committed one by one, this single flush through the handle of A has
    // to bring out the changes made through the other two handles as well.
    EXPECT_EQ(RegFlushKey(keys[0]), ERROR_SUCCESS);
    for (HKEY key : keys) RegCloseKey(key);
    return dump_root(HKEY_CURRENT_USER);
}

TEST(RegistryWrite, ManyWritesInOneRunLandAsEachWouldAloneOnAFreshlyLoadedFile) {
    const std::string text = V5 + "\n\n[HKEY_CURRENT_USER\\A]\n\"s\"=\"one\"\n\n[HKEY_CURRENT_USER\\B]\n"
                                  "\"bin\"=hex:01,02\n; note\n\"after\"=\"b\"\n\n[-HKEY_CURRENT_USER\\Gone]\n"
                                  "[HKEY_CURRENT_USER\\A]\n\"t\"=\"two\"\n\n[HKEY_CURRENT_USER\\A\\C]\n\"last\"=\"z\"";
    for (const std::string &original : {text, as_utf16_file(text)}) {
        const std::string folder = make_scratch_folder();
        const std::string kept = folder + "/kept.reg", batch = folder + "/batch.reg", fresh = folder + "/fresh.reg";
        for (const std::string &path : {kept, batch, fresh}) write_file(path, original);
        load_registry({kept});
        const std::string in_memory = apply_steps(true);
        load_registry({batch});
        EXPECT_EQ(apply_steps(false), in_memory) << "all the changes in one rewrite";

        for (const WriteStep &step : GROWING_AND_SHRINKING_STEPS) {
            load_registry({fresh});
            ASSERT_EQ(set_value(step.key, step.name, step.type, step.data), ERROR_SUCCESS) << step.name;
        }
        EXPECT_EQ(read_file(kept), read_file(fresh));
        for (const std::string &path : {kept, batch}) {
            load_registry({path});
            EXPECT_EQ(dump_root(HKEY_CURRENT_USER), in_memory) << path << " reads back as this run left it in memory";
        }
    }
}

// After its own write a run may keep what it knows about the file, so this test changes the file
// behind its back. First the data of one value change with the size left equal, then whole lines
// are put in front of the values.
TEST(RegistryWrite, AChangeByAnotherProgramBetweenTwoWritesOfThisRunIsSeen) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/shared.reg";
    write_file(path, V5 + "\n[HKEY_CURRENT_USER\\A]\n\"a\"=\"1\"\n\"b\"=\"1\"\n\"c\"=\"1\"\n");
    load_registry({path});
    ASSERT_EQ(set_value("A", "a", REG_SZ, sz("2")), ERROR_SUCCESS);
    // Rewritten in place at once: the same file, the same size, most likely the same timestamp.
    write_file(path, V5 + "\n[HKEY_CURRENT_USER\\A]\n\"a\"=\"2\"\n\"b\"=\"9\"\n\"c\"=\"1\"\n");
    ::testing::internal::CaptureStderr();
    // The run loaded "1" for "b" and the file now says "9". Size and time may both look unchanged,
    // so this conflict can be noticed only from the file's content.
    EXPECT_EQ(set_value("A", "b", REG_SZ, sz("mine")), ERROR_WRITE_FAULT);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("\"b\" was changed by another program"),
              std::string::npos);
    // The refused change of "b" must neither block a later change in the same file nor be written
    // along with it: "c" becomes "3" and "b" stays "9".
    ASSERT_EQ(set_value("A", "c", REG_SZ, sz("3")), ERROR_SUCCESS);
    EXPECT_EQ(read_file(path), V5 + "\n[HKEY_CURRENT_USER\\A]\n\"a\"=\"2\"\n\"b\"=\"9\"\n\"c\"=\"3\"\n");
    // Lines added before the values: this run's next change still finds its own line.
    write_file(path, V5 + "\n; theirs\n[HKEY_CURRENT_USER\\Z]\n\"z\"=\"0\"\n[HKEY_CURRENT_USER\\A]\n\"a\"=\"2\"\n"
                          "\"b\"=\"9\"\n\"c\"=\"3\"\n");
    // Three lines now stand in front of section A, so the position from the last write is out of
    // date. The data of "a" are still the "2" that this run wrote, so the move alone is no
    // conflict.
    ASSERT_EQ(set_value("A", "a", REG_SZ, sz("4")), ERROR_SUCCESS);
    EXPECT_EQ(read_file(path), V5 + "\n; theirs\n[HKEY_CURRENT_USER\\Z]\n\"z\"=\"0\"\n[HKEY_CURRENT_USER\\A]\n"
                                    "\"a\"=\"4\"\n\"b\"=\"9\"\n\"c\"=\"3\"\n");
}

// What a change stores must read back as exactly the bytes that were accepted, or the change is refused.
struct ReadBackCase {
    const char *what;
    std::string file;
    const char *name;
    DWORD type;
    std::string data;     // as RegSetValueExA gets it
    LONG status;          // of the write
    std::string dumped;   // the value as dump_root shows it after reloading (the old one when refused)
};

const ReadBackCase READ_BACK_CASES[] = {
    {"a Latin-1 byte in a UTF-8 file's \"...\" text is stored as that byte",
     V5 + "\n[HKEY_CURRENT_USER\\A]\n\"v\"=\"old\"\n", "v", REG_SZ, sz("caf\xE9"), ERROR_SUCCESS,
     "\\A \"v\" 1 caf\xE9\\0\n"},
    {"REGEDIT4 hex(2) data are single bytes and hold any byte",
     "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=hex(2):41,00\n", "v", REG_EXPAND_SZ, sz("\xE9t\xE9"), ERROR_SUCCESS,
     "\\A \"v\" 2 \xE9t\xE9\\0\n"},
    {"a UTF-16 file cannot hold a byte that is not UTF-8: refused",
     as_utf16_file(V5 + "\r\n[HKEY_CURRENT_USER\\A]\r\n\"v\"=\"old\"\r\n"), "v", REG_SZ, sz("caf\xE9"),
     ERROR_NO_UNICODE_TRANSLATION, "\\A \"v\" 1 old\\0\n"},
    {"hex(2) data of a version-5 UTF-8 file are UTF-16: refused",
     V5 + "\n[HKEY_CURRENT_USER\\A]\n\"v\"=hex(2):41,00,00,00\n", "v", REG_EXPAND_SZ, sz("\xE9"),
     ERROR_NO_UNICODE_TRANSLATION, "\\A \"v\" 2 A\\0\n"},
    {"two lone-surrogate forms that UTF-16 would join into one character: refused",
     as_utf16_file(V5 + "\r\n[HKEY_CURRENT_USER\\A]\r\n\"v\"=\"old\"\r\n"), "v", REG_SZ,
     sz("\xED\xA0\xBD\xED\xB8\x80"), ERROR_NO_UNICODE_TRANSLATION, "\\A \"v\" 1 old\\0\n"},
    {"a lone surrogate read from a UTF-16 file is written back as it was",
     V5 + "\n[HKEY_CURRENT_USER\\A]\n\"v\"=hex(2):00,d8,41,00,00,00\n", "v", REG_EXPAND_SZ, sz("\xED\xA0\x80" "B"),
     ERROR_SUCCESS, "\\A \"v\" 2 \xED\xA0\x80" "B\\0\n"},
    {"the data after a zero byte of a text are kept by a text written over it",
     V5 + "\n[HKEY_CURRENT_USER\\A]\n\"v\"=hex(1):68,00,65,00,6c,00,6c,00,6f,00,00,00,77,00,6f,00,00,00\n", "v",
     REG_SZ, sz("Jello"), ERROR_SUCCESS, "\\A \"v\" 1 Jello\\0wo\\0\n"},
    {"and so are those of a hex(2) text",
     "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=hex(2):68,69,00,74,61,69,6c,00\n", "v", REG_EXPAND_SZ, sz("Ji"),
     ERROR_SUCCESS, "\\A \"v\" 2 Ji\\0tail\\0\n"},
    {"a UTF-16 text of an odd byte count would lose its last byte: refused",
     V5 + "\n[HKEY_CURRENT_USER\\A]\n\"v\"=hex(1):68,00,68,00,71,00,00,00,ff\n", "v", REG_SZ, sz("new"),
     ERROR_INVALID_DATA, "\\A \"v\" 1 hhq\\0\n"},
    {"data with zero bytes of their own are stored as given",
     "REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"v\"=hex(2):68,69,00,74,61,69,6c,00\n", "v", REG_EXPAND_SZ,
     std::string("a\0b\0", 4), ERROR_SUCCESS, "\\A \"v\" 2 a\\0b\\0\n"},
};

TEST(RegistryWrite, WhatIsStoredReadsBackAsAcceptedOrTheChangeIsRefused) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/a.reg";
    for (const ReadBackCase &test : READ_BACK_CASES) {
        write_file(path, test.file);
        load_registry({path});
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(set_value("A", test.name, test.type, test.data), test.status) << test.what;
        const std::string said = ::testing::internal::GetCapturedStderr();
        if (test.status == ERROR_SUCCESS) {
            EXPECT_EQ(said, "") << test.what;
        } else {
            const char *reason = test.status == ERROR_INVALID_DATA ? "an odd number of bytes" : "bytes that are not UTF-8";
            EXPECT_NE(said.find(reason), std::string::npos) << test.what << ": " << said;
            EXPECT_EQ(read_file(path), test.file) << test.what;
        }
        load_registry({path});
        EXPECT_EQ(dump_root(HKEY_CURRENT_USER), test.dumped) << test.what;
    }
    char message[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_NO_UNICODE_TRANSLATION, 0, message, sizeof message,
                   nullptr);
    EXPECT_STREQ(message, "No mapping for the Unicode character exists in the target multi-byte code page.\n");
}

// Stores a text but leaves out the flush that set_value does, so the change may stay pending in
// memory until a flush or until the commit interval has run out.
LONG set_without_commit(HKEY key, const char *name, const std::string &data) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(data.data()),
                          static_cast<DWORD>(data.size()));
}

// Tells a replaced file from one rewritten in place: a new file moved over the old name has
// another inode number. A failed stat gives 0.
ino_t inode_of(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(RegistryWrite, AcceptedChangesWaitInMemoryAndAreWrittenTogether) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/batch.reg";
    std::string file = V5 + "\n[HKEY_CURRENT_USER\\A]\n", changed = file;
    for (int i = 0; i < 50; ++i) {
        file += "\"v" + std::to_string(i) + "\"=\"old\"\n";
        changed += "\"v" + std::to_string(i) + "\"=\"new " + std::to_string(i) + "\"\n";
    }
    write_file(path, file);
    load_registry({path});
    commit_policy_set_interval_ms(60 * 1000);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    const ino_t before = inode_of(path);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(set_without_commit(key, ("v" + std::to_string(i)).c_str(), sz("new " + std::to_string(i))),
                  ERROR_SUCCESS);
    EXPECT_EQ(read_file(path), file) << "nothing is written before the commit";
    ASSERT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    EXPECT_EQ(read_file(path), changed);
    EXPECT_NE(inode_of(path), before);

    // Once the oldest pending change is due it is committed, with no registry call meanwhile.
    commit_policy_set_interval_ms(30);
    ASSERT_EQ(set_without_commit(key, "v0", sz("later")), ERROR_SUCCESS);
    EXPECT_EQ(read_file(path), changed);
    usleep(100 * 1000);
    EXPECT_NE(read_file(path).find("\"v0\"=\"later\"\n"), std::string::npos);
    commit_policy_set_interval_ms(1000);
    RegCloseKey(key);
}

// Changes under several roots of one file, in a run that ends within the commit interval, are one rewrite of
// it; each root's count line still follows its changes, in place.
TEST(RegistryWrite, ARunWithChangesUnderEveryRootOfOneFileRewritesItOnce) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/machine.reg";
    write_file(path, V5 + "\n[HKEY_LOCAL_MACHINE\\Software\\A]\n\"v\"=\"hhq lm\"\n\"w\"=\"hhq lm 2\"\n"
                          "\n[HKEY_USERS\\S-1\\B]\n\"v\"=\"hhq u\"\n"
                          "\n[HKEY_CURRENT_USER\\C]\n\"v\"=\"hhq cu\"\n"
                          "\n[HKEY_CLASSES_ROOT\\.x]\n@=\"hhq cr\"\n");
    const std::string other = folder + "/other.reg";
    write_file(other, V5 + "\n[HKEY_CURRENT_USER\\D]\n\"v\"=\"hhq other\"\n");
    load_registry({path, other});
    std::map<std::string, int> rewrites;
    const std::string output = replace_in_roots({HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_USER}, "hhq", "done",
                                                &rewrites);
    EXPECT_EQ(output, "HKEY_LOCAL_MACHINE\n"
                      "\\Software\\A\\v: hhq lm\nChanged to: done lm\n"
                      "\\Software\\A\\w: hhq lm 2\nChanged to: done lm 2\n"
                      "\\Software\\Classes\\.x\\: hhq cr\nChanged to: done cr\n"
                      "HKEY_LOCAL_MACHINE: 3 matches\n"
                      "HKEY_USERS\n\\S-1\\B\\v: hhq u\nChanged to: done u\nHKEY_USERS: 1 matches\n"
                      "HKEY_CURRENT_USER\n\\C\\v: hhq cu\nChanged to: done cu\n"
                      "\\D\\v: hhq other\nChanged to: done other\nHKEY_CURRENT_USER: 2 matches\n");
    char resolved[PATH_MAX], other_resolved[PATH_MAX];
    ASSERT_NE(realpath(path.c_str(), resolved), nullptr);
    ASSERT_NE(realpath(other.c_str(), other_resolved), nullptr);
    EXPECT_EQ(rewrites, (std::map<std::string, int>{{resolved, 1}, {other_resolved, 1}}));
    EXPECT_EQ(read_file(path), V5 + "\n[HKEY_LOCAL_MACHINE\\Software\\A]\n\"v\"=\"done lm\"\n\"w\"=\"done lm 2\"\n"
                                    "\n[HKEY_USERS\\S-1\\B]\n\"v\"=\"done u\"\n"
                                    "\n[HKEY_CURRENT_USER\\C]\n\"v\"=\"done cu\"\n"
                                    "\n[HKEY_CLASSES_ROOT\\.x]\n@=\"done cr\"\n");
}

// A key below the machine's classes key that a file spells both ways takes a new value into a section of
// the spelling its last section used, also when the file's parts load in threads and their trees are merged
// together: .x last spelled by its machine path, .y by the classes root, each in another part than before.
TEST(RegistryWrite, ANewValueGoesToTheLastSpellingOfItsKeyWhenPartsLoadInThreads) {
    std::string text = V5 + "\n[HKEY_CLASSES_ROOT\\.x]\n\"a\"=\"1\"\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.y]\n\"a\"=\"1\"\n";
    for (int i = 0; i < 40; ++i) text += "\n[HKEY_CURRENT_USER\\Pad" + std::to_string(i) + "]\n\"p\"=\"padding padding\"\n";
    text += "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.x]\n\"b\"=\"2\"\n[HKEY_CLASSES_ROOT\\.y]\n\"b\"=\"2\"\n";
    for (int i = 40; i < 80; ++i) text += "\n[HKEY_CURRENT_USER\\Pad" + std::to_string(i) + "]\n\"p\"=\"padding padding\"\n";
    const RegFileLoadTuning saved = reg_file_load_tuning;
    const size_t saved_prepare_keys = tree_parallel_prepare_keys;
    std::string written[2];
    for (const unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const std::string path = make_scratch_folder() + "/classes.reg";
        write_file(path, text);
        reg_file_load_tuning.min_chunk_bytes = 256;
        reg_file_load_tuning.max_threads = threads;
        tree_parallel_prepare_keys = threads > 1 ? 1 : SIZE_MAX;
        load_registry({path});
        reg_file_load_tuning = saved;
        tree_parallel_prepare_keys = saved_prepare_keys;
        EXPECT_EQ(change_value(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.x", "n", sz("new")), ERROR_SUCCESS);
        EXPECT_EQ(change_value(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\.y", "n", sz("new")), ERROR_SUCCESS);
        EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
        written[threads > 1] = read_file(path);
    }
    EXPECT_NE(written[0].find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.x]\n\"b\"=\"2\"\n\"n\"=\"new\""), std::string::npos)
        << written[0];
    EXPECT_NE(written[0].find("[HKEY_CLASSES_ROOT\\.y]\n\"b\"=\"2\"\n\"n\"=\"new\""), std::string::npos) << written[0];
    EXPECT_EQ(written[1], written[0]);
}

TEST(RegistryWrite, AValueChangedByAnotherProgramBeforeTheCommitKeepsTheirDataAndFailsTheRun) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/shared.reg";
    write_file(path, V5 + "\n[HKEY_CURRENT_USER\\A]\n\"a\"=\"1\"\n\"b\"=\"1\"\n");
    const pid_t run = fork();
    if (run == 0) {
        load_registry({path});
        commit_policy_set_interval_ms(60 * 1000);
        HKEY key;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) _exit(3);
        if (set_without_commit(key, "a", sz("mine")) != ERROR_SUCCESS) _exit(4);
        const uint64_t a = registry_change_ticket();
        if (set_without_commit(key, "b", sz("mine")) != ERROR_SUCCESS) _exit(5);
        const uint64_t b = registry_change_ticket();
        // Another program, between this run's check of "a" and its commit; same size, likely the same time.
        write_file(path, V5 + "\n[HKEY_CURRENT_USER\\A]\n\"a\"=\"9\"\n\"b\"=\"1\"\n");
        if (registry_failed()) _exit(6);
        if (RegFlushKey(key) != ERROR_WRITE_FAULT) _exit(7);
        // Each change's outcome: only the one that met the conflict failed.
        if (a == 0 || b <= a || registry_settled_ticket() < b) _exit(9);
        if (registry_change_status(a) != ERROR_WRITE_FAULT || registry_change_status(b) != ERROR_SUCCESS) _exit(10);
        _exit(registry_failed() ? 0 : 8);
    }
    int status = 0;
    waitpid(run, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(path), V5 + "\n[HKEY_CURRENT_USER\\A]\n\"a\"=\"9\"\n\"b\"=\"mine\"\n")
        << "their a is kept, this run's b is written";
}

// Writes `count` values named prefix0, prefix1, ... of key A, each after the other, and exits.
[[noreturn]] void write_values_and_exit(const std::string &path, const std::string &prefix, int count,
                                        int start_signal) {
    char go;
    // Blocks until the parent has written to the pipe, so both children begin loading and writing
    // at about the same moment. A closed pipe ends the child with code 3.
    if (read(start_signal, &go, 1) != 1) _exit(3);
    load_registry({path});
    for (int i = 0; i < count; ++i) {
        // Each call ends with a flush, so one child makes 40 separate commits between which the
        // other can change the same file.
        if (set_value("A", (prefix + std::to_string(i)).c_str(), REG_SZ, sz("changed")) != ERROR_SUCCESS) _exit(1);
    }
    _exit(0);
}

// Each process changes only its own names, so no write is a conflict. If a writer put back the
// whole file as it had first loaded it, values changed by the other would show "original" again.
TEST(RegistryWrite, TwoProcessesWritingOneFileLoseNoneOfEachOthersChanges) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/shared.reg";
    const int COUNT = 40;
    std::string file = V5 + "\n\n[HKEY_CURRENT_USER\\A]\n", expected = "";
    for (const char *prefix : {"a", "b"}) {
        for (int i = 0; i < COUNT; ++i) {
            file += "\"" + std::string(prefix) + std::to_string(i) + "\"=\"original\"\n";
            // The expected dump follows the order of the file and not the alphabet: a10 comes
            // after a9.
            expected += "\\A \"" + std::string(prefix) + std::to_string(i) + "\" 1 changed\\0\n";
        }
    }
    write_file(path, file);
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = fork();
        // This call does not return in the child, so the child does not go round the loop and fork
        // again.
        if (writers[w] == 0) write_values_and_exit(path, w == 0 ? "a" : "b", COUNT, start[0]);
    }
    // One byte for each child. Each reads exactly one, so neither can use up the start sign of the
    // other.
    ASSERT_EQ(write(start[1], "gg", 2), 2);  // both start together
    for (pid_t writer : writers) {
        int status = 0;
        waitpid(writer, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    close(start[0]);
    close(start[1]);
    load_registry({path});
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), expected);
}

// The file with value "n" = `n` among many lines that never change.
std::string counter_file(int n) {
    std::string file = V5 + "\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n";
    // The padding brings the file to about 160 KB, so writing it takes long enough for a signal to
    // arrive in the middle. The counter comes after the padding, so a file that was cut short
    // cannot pass for a whole one.
    for (int i = 0; i < 3000; ++i) file += "\"pad" + std::to_string(i) + "\"=\"" + std::string(40, 'p') + "\"\r\n";
    return file + "\"n\"=\"" + std::to_string(n) + "\"\r\n; end\r\n";
}

bool leftover_temporary_files(const std::string &folder) {
    DIR *directory = opendir(folder.c_str());
    bool found = false;
    while (dirent *entry = readdir(directory)) {
        const char *mark = strstr(entry->d_name, ".hivehound-");
        // Collects with |= so that a later entry does not clear an earlier find. Only names that
        // carry the mark with something other than the lock suffix after it count.
        found |= mark != nullptr && strcmp(mark, ".hivehound-lock") != 0;  // the lock file stays by design
    }
    closedir(directory);
    return found;
}

// The child counts upwards and reports each number after it was accepted; the parent sends the
// signal and then judges the file by the last number it received. Signals that can be caught must
// lose no accepted change. SIGKILL cannot be caught, so there only a complete older or newer state
// is asked for.
TEST(RegistryWrite, ASignalDuringWritesLeavesTheFileWholeWithEveryAcceptedChange) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        const std::string folder = make_scratch_folder();
        const std::string path = folder + "/counter.reg";
        write_file(path, counter_file(0));
        int reports[2];
        ASSERT_EQ(pipe(reports), 0);
        const pid_t writer = fork();
        if (writer == 0) {
            close(reports[0]);
            load_registry({path});
            commit_policy_set_interval_ms(2);  // commits all the time, so that the signal may meet one
            HKEY key;
            if (RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) _exit(3);
            // Has no end of its own: the child leaves by the signal, or with an exit code when a
            // step fails, which the check of the wait status then reports.
            for (int n = 1;; ++n) {
                if (set_without_commit(key, "n", sz(std::to_string(n))) != ERROR_SUCCESS) _exit(1);
                // The report comes after the change was accepted, so a signal between the two
                // leaves one change that the parent has not heard of. This is why the checks below
                // also allow last + 1.
                if (write(reports[1], &n, sizeof n) != sizeof n) _exit(2);  // reported once it is accepted
            }
        }
        // The parent must give up its own writing end. While any copy is open, the reading loop
        // after the signal would wait for more data and not see the end of the pipe.
        close(reports[1]);
        int last = 0, n;
        while (last < 5 && read(reports[0], &n, sizeof n) == sizeof n) last = n;
        // Strike while a new file is being written beside the old one, the moment a signal could do harm.
        for (int polls = 0; polls < 1000000 && !leftover_temporary_files(folder); ++polls) {
        }
        // The loop after this reads what is still in the pipe until it ends with the child's
        // death, so "last" becomes the highest number reported and not merely the one seen before
        // the signal.
        kill(writer, signal_number);
        while (read(reports[0], &n, sizeof n) == sizeof n) last = n;
        close(reports[0]);
        int status = 0;
        waitpid(writer, &status, 0);
        // The child must die of the signal itself, as its parent process would expect; finishing
        // the write and then calling exit would not satisfy this.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;

        const std::string file = read_file(path);
        if (signal_number != SIGKILL) {
            EXPECT_TRUE(file == counter_file(last) || file == counter_file(last + 1))
                << strsignal(signal_number) << ": the file must hold the last accepted change, or the one after it";
            EXPECT_FALSE(leftover_temporary_files(folder)) << strsignal(signal_number);
        } else {
            bool whole = false;  // a change of the last moments may be lost, but the file is one of the commits
            // Tries each state from the untouched file with 0 up to the change after the last
            // report. Any of them is a complete commit, while a mixed or shortened file equals
            // none.
            for (int n = 0; n <= last + 1 && !whole; ++n) whole = file == counter_file(n);
            EXPECT_TRUE(whole) << "SIGKILL";
            // What the killed run may have left beside the file goes with the next run's write.
            load_registry({path});
            // The test process now plays the next run. One ordinary write must both succeed beside
            // the remains of the killed run and clear them away.
            EXPECT_EQ(set_value("A", "pad0", REG_SZ, sz("next run")), ERROR_SUCCESS);
            EXPECT_FALSE(leftover_temporary_files(folder)) << "after the next run's write";
        }
    }
}

}  // namespace

namespace {

// The index of a file, quick (the loader has checked it) or checked line by line, must place every key and
// value exactly where the event parser's does.
TEST(RegistryWrite, TheWritersQuickIndexOfACheckedFileIsTheParsersIndex) {
    const std::string tricky = V5 + "\r\n\r\n; comment [HKCU\\Not]\r\n[HKEY_CURRENT_USER\\A]\r\n  \"a\" = \"1\"  \r\n"
                                    "@=\"d\"\r\n\"esc\\\"aped\\\\\"=dword:00000001\r\n\"bin\"=hex:01,\\\r\n  02,\\\r\n"
                                    "  03\r\n\"gone\"=-\r\n\"gone spaced\" =  - \r\n[hkcu\\a\\\\B\\]\r\n\"x\"=\"y\"\r\n"
                                    "[HKEY_CURRENT_CONFIG\\Skip]\r\n\"s\"=hex:01,\\\r\n  02\r\n[-HKEY_CURRENT_USER\\A\\B]\r\n"
                                    "\"ignored\"=\"z\"\r\n[-HKEY_CURRENT_USER]\r\n[HKCU\\A]\r\n\"a\"=\"again\"\r\n"
                                    "[HKLM\\M]\r\n\"last\"=hex:01,\\\r\n  02";
    std::vector<std::string> texts = {tricky, as_utf16_file(tricky), "\xEF\xBB\xBF" + tricky,
                                      "\n\nREGEDIT4\n[HKU\\U]\n\"v\"=hex(2):41,00\n\"w\"=\"\xE9\""};
    for (const WriteCase &test : WRITE_CASES) texts.insert(texts.end(), test.files.begin(), test.files.end());
    for (const ReadBackCase &test : READ_BACK_CASES) texts.push_back(test.file);
    for (const std::string &text : texts) {
        RegFileImage parsed, scanned, checked;
        RegFileError error;
        ASSERT_TRUE(reg_file_index_by_events(text, &parsed, &error)) << error.line << ": " << error.reason << "\n" << text;
        ASSERT_TRUE(reg_file_index(text, true, &scanned, &error));
        EXPECT_EQ(reg_file_index_text(scanned), reg_file_index_text(parsed)) << text;
        ASSERT_TRUE(reg_file_index(text, false, &checked, &error)) << error.line << ": " << error.reason << "\n" << text;
        EXPECT_EQ(reg_file_index_text(checked), reg_file_index_text(parsed)) << text;
    }
}

// A commit tells whether the file is still what this run last wrote by a digest that it made of the pieces
// as it wrote them; a file read again is digested whole, on threads when it is large. The two must agree
// wherever the pieces are cut, and a changed byte anywhere must change the digest.
TEST(RegistryWrite, AFileDigestedWholeOrInPiecesGivesOneDigestAndAChangedByteChangesIt) {
    // The seed is fixed, so the bytes and the cuts are the same in each run and a failure can be
    // repeated.
    std::mt19937 random(7);
    std::string bytes((37u << 20) + 13, '\0');  // nine blocks and a part of one: several threads
    // Fills four bytes at a time. The size leaves a remainder of one when divided by four, so the
    // condition stops before the end and the last byte keeps its zero.
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        const uint32_t word = random();
        memcpy(&bytes[at], &word, 4);
    }
    const RegFileDigest whole = reg_file_digest(bytes);
    // Pieces of at most 64 bytes cut often and at odd places, and those of up to 3 MiB reach
    // across the borders of the 4 MiB blocks. Each piece is at least one byte long, so the loop
    // always advances, and substr shortens the last one to what is left.
    for (size_t most : {size_t{64}, size_t{3} << 20}) {
        std::vector<std::string_view> pieces;
        for (size_t at = 0; at < bytes.size(); at += pieces.back().size())
            pieces.push_back(std::string_view(bytes).substr(at, 1 + random() % most));
        EXPECT_TRUE(reg_file_digest_of_pieces(pieces) == whole) << "pieces of up to " << most << " bytes";
    }
    // Picks both sides of the borders where a digest could drop a byte: the first byte, the two
    // around offset 32, the two around the end of the first 4 MiB block, and the last byte of the
    // incomplete block. Flipping one bit is the smallest possible change.
    for (size_t at : {size_t{0}, size_t{31}, size_t{32}, (size_t{4} << 20) - 1, size_t{4} << 20, bytes.size() - 1}) {
        std::string changed = bytes;
        changed[at] ^= 1;
        EXPECT_FALSE(reg_file_digest(changed) == whole) << "byte " << at;
    }
    // If a short input were merely filled up with zeros, a single zero byte and no bytes at all
    // would look alike, so the length has to enter the digest too.
    EXPECT_FALSE(reg_file_digest(std::string(1, '\0')) == reg_file_digest(""));
}

// The resident size of the mapping that begins at `begin`, from /proc/self/smaps, in bytes.
size_t resident_bytes_of_mapping(const void *begin) {
    std::ifstream maps("/proc/self/smaps");
    char start[32];
    snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(begin));
    std::string line;
    bool inside = false;
    while (std::getline(maps, line)) {
        if (line.compare(0, strlen(start), start) == 0) inside = true;
        if (inside && line.compare(0, 4, "Rss:") == 0) return std::stoul(line.substr(4)) * 1024;
    }
    return SIZE_MAX;
}

// The writer's passes over a whole mapped file let its pages go behind them: they leave the process, read
// back the same, and past the end of a file cut short since read as zero bytes, as before; bytes that are
// not mapped are left as they are.
TEST(FileMapping, ReleasedPagesLeaveTheProcessAndReadBackAsBefore) {
    const std::string path = make_scratch_folder() + "/mapped";
    std::string bytes(64 * 4096 + 100, '\0');
    for (size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>('a' + at % 23);
    write_file(path, bytes);
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    FileMapping mapping;
    ASSERT_TRUE(file_mapping_open(fd, bytes.size(), &mapping));
    const std::string_view mapped(mapping.bytes, mapping.size);
    ASSERT_EQ(mapped, bytes);  // every page read, so every page resident
    EXPECT_GE(resident_bytes_of_mapping(mapping.bytes), 64u * 4096);
    file_mapping_release(mapping.bytes + 100, mapping.size - 100);  // from within the first page to the end
    EXPECT_LE(resident_bytes_of_mapping(mapping.bytes), 4096u) << "only the page the stretch begins within stays";
    EXPECT_EQ(mapped, bytes);

    std::string copy = bytes;
    file_mapping_release(copy.data(), copy.size());
    EXPECT_EQ(copy, bytes);

    ASSERT_EQ(truncate(path.c_str(), 10 * 4096), 0);
    file_mapping_release(mapping.bytes, mapping.size);
    EXPECT_EQ(mapped.substr(0, 10 * 4096), std::string_view(bytes).substr(0, 10 * 4096));
    EXPECT_EQ(mapped.substr(10 * 4096), std::string(bytes.size() - 10 * 4096, '\0'));
    EXPECT_TRUE(file_mapping_cut_short(mapping));
    file_mapping_close(&mapping);
    close(fd);
}

// Another program cuts the file short in place and writes it back, again and again, while a run commits
// into it: what a commit's mapping holds past the cut reads as zero bytes (file_mapping.h), so the run is
// not ended by SIGBUS, and no commit writes those zeros into the file.
TEST(RegistryWrite, AFileCutShortInPlaceDuringCommitsEndsNoRunAndGetsNoZeroBytes) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/cut.reg";
    std::string file = V5 + "\n\n[HKEY_CURRENT_USER\\A]\n\"n\"=\"start\"\n";
    for (int i = 0; file.size() < (8u << 20); ++i)
        file += "\"pad" + std::to_string(i) + "\"=\"" + std::string(200, 'p') + "\"\n";
    write_file(path, file);
    int loaded[2];
    ASSERT_EQ(pipe(loaded), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        if (!freopen("/dev/null", "w", stderr)) _exit(3);  // refusals of changes are expected, and not shown
        load_registry({path});
        HKEY key;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) _exit(2);
        if (write(loaded[1], "l", 1) != 1) _exit(3);
        for (int i = 0; i < 60; ++i) {
            const std::string data = "change " + std::to_string(i) + '\0';
            RegSetValueExA(key, "n", 0, REG_SZ, reinterpret_cast<const BYTE *>(data.data()),
                           static_cast<DWORD>(data.size()));
            RegFlushKey(key);
        }
        _exit(0);
    }
    char mark;
    ASSERT_EQ(read(loaded[0], &mark, 1), 1);
    close(loaded[0]);
    close(loaded[1]);
    int status = 0;
    while (waitpid(writer, &status, WNOHANG) == 0) {
        const int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) continue;
        EXPECT_EQ(ftruncate(fd, 4096), 0);
        EXPECT_EQ(pwrite(fd, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
        close(fd);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " : "exit status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    EXPECT_EQ(read_file(path).find('\0'), std::string::npos) << "a commit wrote zero bytes into the file";
}

}  // namespace
