// Loading .reg files: the value forms, the header versions and encodings, merging of several files with
// deletions, and files with syntax errors, each seen through the Reg* calls as the walk sees them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/posix/reg_file/reg_file.h"
#include "tests/oracle/reg_event_parser.h"
#include "tests/platform/platform_fixture.h"

namespace {

const char V5[] = "Windows Registry Editor Version 5.00\n\n";

// One file and the full dump it must give. `file` holds raw bytes, whatever the encoding; `dump`
// has the lines of dump_root, with the value type as a decimal number.
struct FormCase {
    const char *what;
    std::string file;
    std::string dump;  // of HKEY_CURRENT_USER
};

const FormCase FORM_CASES[] = {
    {"a text with both escapes, other backslashes as they are",
     std::string(V5) + "[HKEY_CURRENT_USER\\A]\n\"Path\"=\"C:\\\\x \\\"q\\\" \\n\"\n",
     "\\A \"Path\" 1 C:\\x \"q\" \\n\\0\n"},
    {"@ is the default value; names keep their escapes' meaning",
     std::string(V5) + "[HKEY_CURRENT_USER\\A]\n@=\"d\"\n\"a\\\"b\\\\c\"=\"v\"\n",
     "\\A \"\" 1 d\\0\n\\A \"a\"b\\c\" 1 v\\0\n"},
    {"dword: is four little-endian bytes",
     std::string(V5) + "[HKEY_CURRENT_USER\\A]\n\"N\"=dword:0000002A\n", "\\A \"N\" 4 2a000000\n"},
    {"hex: binary, continued over lines with comments and blanks around",
     std::string(V5) + "; exported\n\n[HKEY_CURRENT_USER\\A]\n\"B\"=hex:01,02,\\\n  03,ff\n\n; end\n",
     "\\A \"B\" 3 010203ff\n"},
    {"hex(2): in a version-5 file is UTF-16LE and arrives as UTF-8",
     std::string(V5) + "[HKEY_CURRENT_USER\\A]\n\"E\"=hex(2):25,00,e9,00,25,00,00,00\n",
     "\\A \"E\" 2 %\xC3\xA9%\\0\n"},
    {"hex(7): a list of texts, UTF-16LE converted",
     std::string(V5) + "[HKEY_CURRENT_USER\\A]\n\"M\"=hex(7):61,00,00,00,62,00,00,00,00,00\n",
     "\\A \"M\" 7 a\\0b\\0\\0\n"},
    {"hex(b): and hex(N) of any type keep their bytes and type",
     std::string(V5) + "[HKEY_CURRENT_USER\\A]\n\"Q\"=hex(b):01,00,00,00,00,00,00,00\n\"X\"=hex(4a0):ab,\n"
                       "\"Z\"=hex:\n\"N\"=hex(0):\n\"D\"=hex(ffff0012):68,00,00,00\n",
     "\\A \"Q\" 11 0100000000000000\n\\A \"X\" 1184 ab\n\\A \"Z\" 3 \n\\A \"N\" 0 \n"
     "\\A \"D\" 4294901778 68000000\n"},
    {"UTF-16 text of an odd byte count reads as the text before the odd last byte, as on Windows",
     std::string(V5) + "[HKEY_CURRENT_USER\\A]\n\"S\"=hex(1):68,00,68,00,71,00,00,00,ff\n"
                       "\"M\"=hex(7):61,00,00,00,62,00,00,00,00,00,ff\n\"U\"=hex(2):68,00,68\n",
     "\\A \"S\" 1 hhq\\0\n\\A \"M\" 7 a\\0b\\0\\0\n\\A \"U\" 2 h\n"},
    {"REGEDIT4: hex(2) data are single bytes, taken as they are",
     "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"E\"=hex(2):25,50,25,00\n\"S\"=\"t\"\n",
     "\\A \"E\" 2 %P%\\0\n\\A \"S\" 1 t\\0\n"},
    {"CRLF line ends, blanks around = and a short root form",
     "Windows Registry Editor Version 5.00\r\n\r\n[HKCU\\A]\r\n\"S\" = \"t\"\r\n\"B\"=hex:01,\\\r\n  02\r\n",
     "\\A \"S\" 1 t\\0\n\\A \"B\" 3 0102\n"},
    {"UTF-8 with a byte-order mark; non-ASCII names and data stay UTF-8",
     "\xEF\xBB\xBF" + std::string(V5) + "[HKEY_CURRENT_USER\\Cl\xC3\xA9]\n\"n\xC3\xA9\"=\"\xE2\x82\xAC\"\n",
     "\\Cl\xC3\xA9 \"n\xC3\xA9\" 1 \xE2\x82\xAC\\0\n"},
    {"UTF-16LE with a byte-order mark, as regedit exports",
     as_utf16_file(std::string(V5) + "[HKEY_CURRENT_USER\\A]\r\n\"S\"=\"\xE2\x82\xAC\xF0\x9F\x98\x80\"\r\n"
                   "\"E\"=hex(2):41,00,00,00\r\n"),
     "\\A \"S\" 1 \xE2\x82\xAC\xF0\x9F\x98\x80\\0\n\\A \"E\" 2 A\\0\n"},
    {"a later section of the same key adds to it; a repeated name replaces in place",
     std::string(V5) + "[HKEY_CURRENT_USER\\A]\n\"a\"=\"1\"\n\"b\"=\"2\"\n[HKEY_CURRENT_USER\\a]\n\"A\"=\"3\"\n\"c\"=\"4\"\n",
     "\\A \"a\" 1 3\\0\n\\A \"b\" 1 2\\0\n\\A \"c\" 1 4\\0\n"},
    {"deletions: [-key] takes the subtree, \"name\"=- the value, later lines may add them again",
     std::string(V5) + "[HKEY_CURRENT_USER\\A\\B]\n\"x\"=\"1\"\n[HKEY_CURRENT_USER\\A]\n\"y\"=\"2\"\n\"z\"=\"3\"\n"
                       "[-HKEY_CURRENT_USER\\A\\B]\n\"ignored\"=\"after a deletion\"\n"
                       "[HKEY_CURRENT_USER\\A]\n\"y\"=-\n\"y\"=\"back\"\n",
     "\\A \"z\" 1 3\\0\n\\A \"y\" 1 back\\0\n"},
};

class RegistryLoad : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each one gets a folder of its own.
    std::string folder = make_scratch_folder();
};

TEST_F(RegistryLoad, EachFormReadsAsTheWalkSeesIt) {
    for (const FormCase &test : FORM_CASES) {
        const std::string path = folder + "/form.reg";
        write_file(path, test.file);
        ::testing::internal::CaptureStderr();
        load_registry({path});
        // The dump is taken before the capture ends, so a message raised while enumerating counts
        // as well as one from loading.
        const std::string dump = dump_root(HKEY_CURRENT_USER);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << test.what;
        EXPECT_EQ(dump, test.dump) << test.what;
    }
}

TEST_F(RegistryLoad, SeveralFilesMergeIntoTheSameRoots) {
    write_file(folder + "/one.reg", std::string(V5) + "[HKEY_LOCAL_MACHINE\\S\\Keep]\n\"k\"=\"1\"\n"
                                                      "[HKEY_LOCAL_MACHINE\\S\\Gone]\n\"g\"=\"1\"\n"
                                                      "[HKEY_LOCAL_MACHINE\\S]\n\"v\"=\"old\"\n\"w\"=\"1\"\n");
    // The second file changes what the first one built: it removes the key Gone, replaces v and
    // deletes w. HKLM names the same root as HKEY_LOCAL_MACHINE, so its sections land in the same
    // keys.
    write_file(folder + "/two.reg", std::string(V5) + "[-HKLM\\S\\Gone]\n[HKLM\\S]\n\"v\"=\"new\"\n\"w\"=-\n"
                                                      "[HKEY_USERS\\U]\n\"u\"=\"1\"\n");
    load_registry({folder + "/one.reg", folder + "/two.reg"});
    EXPECT_EQ(dump_root(HKEY_LOCAL_MACHINE), "\\S\\Keep \"k\" 1 1\\0\n\\S \"v\" 1 new\\0\n");
    EXPECT_EQ(dump_root(HKEY_USERS), "\\U \"u\" 1 1\\0\n");
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "");
}

// "\\k" repeated: a key path `levels` deep below its root.
std::string nested_path(int levels) {
    std::string path;
    for (int level = 0; level < levels; level++) path += "\\k";
    return path;
}

// `message` starts with the number of the line, counted from 1, and ends with its line break; the
// test puts the path and a colon before it.
struct ErrorCase {
    const char *what;
    std::string file;
    const char *message;  // after "<path>:"
};

const ErrorCase ERROR_CASES[] = {
    {"no header", "[HKEY_CURRENT_USER\\A]\n",
     "1: not a registry file: the first line must be \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"\n"},
    {"an empty file", "",
     "1: empty file: a registry file begins with \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"\n"},
    {"a value before any section", std::string(V5) + "\"a\"=\"b\"\n", "3: a value must follow a section\n"},
    {"a text without its closing quote, after good values", std::string(V5) + "[HKCU\\A]\n\"ok\"=\"1\"\n\"a\"=\"b\n",
     "5: the text has no closing quote\n"},
    {"a bad hex byte on a continuation line", std::string(V5) + "[HKCU\\A]\n\"a\"=hex:01,\\\n  0g\n",
     "5: bad byte \"0g\" in hex data\n"},
    {"hex data continued past the end", std::string(V5) + "[HKCU\\A]\n\"a\"=hex:01,\\\n",
     "4: hex data continue past the end of the file\n"},
    {"a section without its bracket", std::string(V5) + "[HKCU\\A\n", "3: a section must end with \"]\"\n"},
    {"a dword with too many digits", std::string(V5) + "[HKCU\\A]\n\"a\"=dword:123456789\n",
     "4: dword: needs 1 to 8 hex digits\n"},
    {"a stray line", std::string(V5) + "[HKCU\\A]\nhello\n", "4: expected a section, a value or a comment\n"},
    {"a key 513 levels below its root", std::string(V5) + "[HKCU" + nested_path(513) + "]\n",
     "3: a key may lie at most 512 levels below its root\n"},
    {"a key named by a zero byte alone", "REGEDIT4\n[HKCU\\" + std::string(1, '\0') + "]\n",
     "2: a key name may not contain a zero byte\n"},
    {"a zero byte inside a key name, beside the key it would open",
     std::string(V5) + "[HKCU\\S\\A]\n\"v\"=\"hello\"\n[HKCU\\S\\A" + std::string(1, '\0') + "B]\n",
     "5: a key name may not contain a zero byte\n"},
    {"a zero byte in a value name", std::string(V5) + "[HKCU\\A]\n\"a" + std::string(1, '\0') + "b\"=\"x\"\n",
     "4: a value name may not contain a zero byte\n"},
    {"a zero code unit in a key name of a UTF-16LE file",
     as_utf16_file(std::string(V5) + "[HKCU\\A" + std::string(1, '\0') + "]\r\n"),
     "3: a key name may not contain a zero byte\n"},
    {"UTF-16 big-endian", "\xFE\xFF" + std::string("\0W", 2),
     "1: UTF-16 big-endian files are not supported; save the file as UTF-16LE or UTF-8\n"},
    {"UTF-16LE cut in the middle of a code unit", as_utf16_file(std::string(V5) + "[HKCU\\A]\r\n") + "x",
     "1: the UTF-16 file has an odd number of bytes\n"},
};

TEST_F(RegistryLoad, ABrokenFileIsReportedWithItsLineAndContributesNothing) {
    const std::string good = folder + "/good.reg";
    write_file(good, std::string(V5) + "[HKEY_CURRENT_USER\\Good]\n\"g\"=\"1\"\n");
    for (const ErrorCase &test : ERROR_CASES) {
        const std::string bad = folder + "/bad.reg";
        write_file(bad, test.file);
        ::testing::internal::CaptureStderr();
        // The good file comes first, so the failure of the second must leave standing what is
        // already loaded.
        load_registry({good, bad});
        const std::string dump = dump_root(HKEY_CURRENT_USER);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), bad + ":" + test.message) << test.what;
        // Some cases hold valid lines before the fault, such as "ok"="1"; these must not show
        // either, since a broken file is dropped whole.
        EXPECT_EQ(dump, "\\Good \"g\" 1 1\\0\n") << test.what;
    }
}

TEST_F(RegistryLoad, AnUnnamedRegistryIsEmptyAndSaysHowToNameOne) {
    ::testing::internal::CaptureStderr();
    load_registry({});
    const std::string dump = dump_root(HKEY_CURRENT_USER) + dump_root(HKEY_LOCAL_MACHINE);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dump, "");
    EXPECT_NE(said.find("HIVEHOUND_REGISTRY"), std::string::npos) << said;
    // The first line break being the last character proves that there is exactly one line.
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line, once: " << said;
}

TEST_F(RegistryLoad, SectionsOfAnUnknownRootAreSkippedWithOneNote) {
    const std::string path = folder + "/config.reg";
    write_file(path, std::string(V5) + "[HKEY_CURRENT_CONFIG\\A]\n\"a\"=\"1\"\n[HKCU\\K]\n\"k\"=\"1\"\n"
                                       "[HKEY_CURRENT_CONFIG\\B]\n\"b\"=\"1\"\n");
    ::testing::internal::CaptureStderr();
    load_registry({path});
    const std::string dump = dump_root(HKEY_CURRENT_USER);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              path + ":3: unknown root key HKEY_CURRENT_CONFIG; its sections are skipped\n");
    EXPECT_EQ(dump, "\\K \"k\" 1 1\\0\n");
}

TEST_F(RegistryLoad, AMissingFileIsReportedAndTheOthersStillLoad) {
    write_file(folder + "/good.reg", std::string(V5) + "[HKCU\\G]\n\"g\"=\"1\"\n");
    ::testing::internal::CaptureStderr();
    load_registry({folder + "/absent.reg", folder + "/good.reg"});
    const std::string dump = dump_root(HKEY_CURRENT_USER);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "hivehound: cannot read registry file " + folder + "/absent.reg: No such file or directory\n");
    EXPECT_EQ(dump, "\\G \"g\" 1 1\\0\n");
}

// Later files win over earlier ones, so a file named twice, by one name or by two, is loaded once where it is
// named last, with one note: the tree is the one that loading it at each naming makes, and the file has one
// source to write it.
TEST_F(RegistryLoad, AFileNamedTwiceIsLoadedOnceWhereItIsNamedLast) {
    const std::string mine = folder + "/mine.reg", other = folder + "/other.reg", link = folder + "/link.reg";
    write_file(mine, std::string(V5) + "[HKCU\\K]\n\"v\"=\"mine\"\n");
    write_file(other, std::string(V5) + "[HKCU\\K]\n\"v\"=\"other\"\n\"w\"=\"other\"\n");
    ASSERT_EQ(symlink(mine.c_str(), link.c_str()), 0);
    ::testing::internal::CaptureStderr();
    load_registry({mine, other, mine, link});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "hivehound: registry file " + link + " is named more than once (also as " + mine + ", " + mine +
                  "); it is loaded once, where it is named last\n");
    EXPECT_EQ(dump_root(HKEY_CURRENT_USER), "\\K \"v\" 1 mine\\0\n\\K \"w\" 1 other\\0\n");
    EXPECT_EQ(registry_failed(), 0);
}

// Sources that are no .reg file to read: refused at once, before a byte is read, with one line each; the
// other files still load and the run is marked failed.
TEST_F(RegistryLoad, OnlyRegularFilesOfAtMost4GiBAreRead) {
    const std::string good = folder + "/good.reg", fifo = folder + "/fifo.reg", huge = folder + "/huge.reg";
    write_file(good, std::string(V5) + "[HKCU\\G]\n\"g\"=\"1\"\n");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening it would block for ever
    write_file(huge, V5);
    ASSERT_EQ(truncate(huge.c_str(), (4ll << 30) + 1), 0);  // sparse: no disk space taken
    ::testing::internal::CaptureStderr();
    load_registry({"/dev/zero", fifo, huge, folder, good});
    const std::string dump = dump_root(HKEY_CURRENT_USER);
    const std::string prefix = "hivehound: cannot read registry file ";
    const std::string not_regular = ": not a regular file (a device, a pipe or a socket); only .reg files are read\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              prefix + "/dev/zero" + not_regular + prefix + fifo + not_regular + prefix + huge +
                  ": larger than 4 GiB, which no registry export is; it is not read\n" + prefix + folder +
                  ": Is a directory\n");
    EXPECT_EQ(dump, "\\G \"g\" 1 1\\0\n");
    EXPECT_EQ(registry_failed(), 1);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Loads `first` and then a good file in a child whose address space is capped just above what the test
// program uses, and returns what the child said on standard error. The child must fail the run and still
// load the good file.
std::string load_with_capped_address_space(const std::string &folder, const std::string &first) {
    const std::string good = folder + "/good.reg", said = folder + "/stderr";
    write_file(good, std::string(V5) + "[HKCU\\G]\n\"g\"=\"1\"\n");
    const pid_t child = fork();
    if (child == 0) {
        if (!freopen(said.c_str(), "w", stderr)) _exit(3);
        long pages = 0;
        FILE *statm = fopen("/proc/self/statm", "r");
        if (!statm || fscanf(statm, "%ld", &pages) != 1) _exit(3);
        fclose(statm);
        const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (48u << 20);
        const struct rlimit limit = {cap, cap};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
        load_registry({first, good});
        const bool good_loaded = dump_root(HKEY_CURRENT_USER).find("\\G \"g\" 1 1") != std::string::npos;
        fflush(stderr);
        _exit(registry_failed() == 1 && good_loaded ? 0 : 4);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return read_file(said);
}
#endif

// Running out of memory while loading is that file's failure with a clear line, not an abort. The address
// space is capped in a child, just above what the test program uses; the file's tree needs far more.
TEST_F(RegistryLoad, RunningOutOfMemoryWhileLoadingIsAFailureOfThatFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves more address space than any cap leaves";
#else
    const std::string big = folder + "/big.reg";
    {
        std::ofstream out(big, std::ios::binary);
        out << V5;
        for (int key = 0; key < 1000000; ++key) out << "[HKCU\\k" << key << "]\n";
    }
    EXPECT_EQ(load_with_capped_address_space(folder, big),
              "hivehound: cannot load registry file " + big + ": out of memory\n");
#endif
}

// A file that its first line refuses costs that line: a sparse file of 4 GiB of zero bytes is refused at line
// 1 with the address space capped just above what the test program uses, so it is neither mapped nor read.
TEST_F(RegistryLoad, AFileWithoutAHeaderIsRefusedFromItsFirstBytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves more address space than any cap leaves";
#else
    const std::string zeros = folder + "/zeros.reg";
    write_file(zeros, "");
    ASSERT_EQ(truncate(zeros.c_str(), 4ll << 30), 0);  // sparse: no disk space taken
    EXPECT_EQ(load_with_capped_address_space(folder, zeros),
              zeros + ":1: not a registry file: the first line must be \"Windows Registry Editor Version 5.00\" or "
                      "\"REGEDIT4\"\n");
#endif
}

struct HeadCase {
    const char *what;
    std::string file;
    size_t refused_within;  // the fewest first bytes that refuse the file; 0: no head refuses it
};

// The head's verdict is the whole parse's: whatever number of first bytes it is given, it refuses only a
// file that reg_file_parse refuses, with the same line and reason, and it refuses a file without a header
// from the first bytes that show it.
TEST(RegistryFileHead, TheHeadRefusesOnlyWhatTheWholeParseRefusesAndAsEarlyAsItCan) {
    const std::string blanks(100, ' ');
    const HeadCase CASES[] = {
        {"a version-5 header", std::string(V5) + "[HKCU\\A]\n", 0},
        {"REGEDIT4 after blank lines, blanks around it", " \r\n\t\n  REGEDIT4 " + blanks + "\r\n[HKCU\\A]\n", 0},
        {"a header without a line end", "Windows Registry Editor Version 5.00", 0},
        {"an empty file", "", 0},
        {"blank lines alone", "\n \n\t\n", 0},
        {"a header with a byte-order mark", "\xEF\xBB\xBF" + std::string(V5), 0},
        {"a UTF-16LE header", as_utf16_file(std::string(V5) + "[HKCU\\A]\r\n"), 0},
        {"a section first", "[HKEY_CURRENT_USER\\A]\n", 1},
        {"a section after blank lines", "\n\n  [HKCU\\A]\n", 5},
        {"a header with more after it", "Windows Registry Editor Version 5.000\n", 37},
        {"a header with more after its blanks", "REGEDIT4" + blanks + "x\n", 109},
        {"a header in small letters", "regedit4\n", 1},
        {"zero bytes", std::string(4096, '\0'), 1},
        {"a UTF-16LE section first", as_utf16_file("[HKCU\\A]\r\n"), 4},
        {"UTF-16 big-endian", "\xFE\xFF" + std::string("\0W", 2), 2},
        {"UTF-16LE with an odd byte", as_utf16_file(std::string(V5)) + "x", 2},
    };
    for (const HeadCase &c : CASES) {
        RegFileError whole_error;
        const bool parses = reg_file_parse(c.file, nullptr, {}, &whole_error);
        size_t first_refusal = 0;
        for (size_t length = 0; length <= c.file.size(); ++length) {
            RegFileError error;
            if (!reg_file_head_refuses(std::string_view(c.file).substr(0, length), c.file.size(), &error)) continue;
            if (first_refusal == 0) first_refusal = length;
            ASSERT_FALSE(parses) << c.what << ": refused from " << length << " bytes";
            EXPECT_EQ(error.line, whole_error.line) << c.what << " from " << length << " bytes";
            EXPECT_EQ(error.reason, whole_error.reason) << c.what << " from " << length << " bytes";
        }
        EXPECT_EQ(first_refusal, c.refused_within) << c.what;
    }
}

// The file stays mapped while the run lasts; one that another program cuts short in place meanwhile must
// not end the run (a read past its new end would raise SIGBUS): what is left to read is zero bytes, and
// that is said once, with the failure status.
TEST_F(RegistryLoad, AFileCutShortWhileItIsMappedIsReportedNotFatal) {
    const std::string path = folder + "/cut.reg";
    std::string blob = "\"B\"=hex:";
    // 20001 bytes of data take about 60000 characters, or 120000 bytes in UTF-16, which spans many
    // pages. That matters because only pages wholly past the new end raise SIGBUS; the rest of the
    // last page reads as zeros.
    for (int i = 0; i < 20000; ++i) blob += "ab,";
    blob += "cd";
    write_file(path, as_utf16_file(std::string(V5) + "[HKCU\\K]\r\n" + blob + "\r\n\"S\"=\"text\"\r\n"));
    ::testing::internal::CaptureStderr();
    load_registry({path});
    // The cut comes after the load. 64 bytes end inside the header line, which takes 2 + 36 * 2 =
    // 74 bytes with the byte-order mark, so nothing of the value is left in the file.
    ASSERT_EQ(truncate(path.c_str(), 64), 0);
    HKEY key;
    // The key must open although its section now lies past the end of the file.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "K", 0, KEY_READ, &key), ERROR_SUCCESS);
    std::vector<BYTE> data(1 << 16);
    char name[256];
    DWORD name_size = sizeof name, type = 0, size = static_cast<DWORD>(data.size());
    EXPECT_EQ(RegEnumValueA(key, 0, name, &name_size, nullptr, &type, data.data(), &size), ERROR_SUCCESS);
    EXPECT_LT(size, 20001u) << "the bytes past the new end read as zero bytes, which are no hex digits";
    RegCloseKey(key);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "hivehound: registry file " + path + " was cut short by another program while it was read; what "
              "was read of it since may be missing\n");
    EXPECT_EQ(registry_failed(), 1);
}

}  // namespace
