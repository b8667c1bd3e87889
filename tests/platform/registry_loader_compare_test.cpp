// The file loader against the event parser's loader that came before it: on generated files of a few MB
// (every value form, both encodings, deletions, repeated and differently cased names, unknown roots, hex
// data wrapped in odd ways, keys with many subkeys and values), and on damaged copies of a small one, the
// two must leave the same registry (every key and value as the Reg* calls give them), make the search
// print the same bytes, and say the same on standard error. The loader is run in one thread
// and split into many small parts, which must not change a byte. The writer's quick index of such a file,
// split into parts the same way, must place every key and value where the event parser's index does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "platform/posix/reg_file/reg_file.h"
#include "platform/posix/registry_seam.h"
#include "platform/posix/registry_state.h"
#include "format/text_encoding.h"
#include "platform/posix/tree/registry_tree.h"
#include "search/search.h"
#include "tests/oracle/reg_event_parser.h"
#include "tests/platform/platform_fixture.h"

namespace {

// Writes registry text with a fixed seed; `utf16` files get CRLF line ends, the others LF.
class RegText {
public:
    explicit RegText(uint32_t seed) : random_(seed) {}

    // `deletions`: [-key] sections and "name"=- lines among the others (a file of an export has none).
    std::string make(size_t sections, bool crlf, bool utf16_names, bool deletions = true) {
        crlf_ = crlf;
        deletions_ = deletions;
        utf16_names_ = utf16_names;
        std::string out;
        for (size_t i = 0; i < sections; ++i) section(&out);
        return out;
    }

private:
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
    void line(std::string *out, const std::string &text) { *out += text + (crlf_ ? "\r\n" : "\n"); }

    std::string word() {
        static const char *const WORDS[] = {"Software", "Vendor", "App", "Settings", "Run", "Classes", "CLSID",
                                            "shell", "open", "command", "Recent", "a", "B", "zeta", "_x", "0"};
        std::string text = WORDS[pick(16)];
        if (chance(0.2)) {
            for (char &c : text) c = static_cast<char>(chance(0.5) ? toupper(c) : tolower(c));
        }
        if (chance(0.05)) text += "\xC3\xA9";                          // é
        if (chance(0.02)) text += "\xF0\x9F\x98\x80";                  // a pair in UTF-16
        if (chance(0.01) && utf16_names_) text += "\xED\xA0\x80";      // a lone surrogate
        if (chance(0.1)) text += std::to_string(pick(30));
        return text;
    }

    std::string key_path() {
        static const char *const ROOTS[] = {"HKEY_LOCAL_MACHINE", "HKLM", "hklm", "HKEY_CURRENT_USER", "HKCU",
                                            "HKEY_USERS", "HKU", "HKEY_CLASSES_ROOT", "HKCR"};
        std::string path = chance(0.03) ? (chance(0.5) ? "HKEY_CURRENT_CONFIG" : "HKEY_DYN_DATA") : ROOTS[pick(9)];
        const size_t depth = 1 + pick(chance(0.1) ? 12 : 5);
        for (size_t i = 0; i < depth; ++i) path += (chance(0.02) ? "\\\\" : "\\") + word();
        if (chance(0.02)) path += "\\";
        return path;
    }

    std::string quoted(const std::string &text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '\\' || c == '"') out += '\\';
            out += c;
        }
        return out + "\"";
    }

    std::string value_name() {
        if (chance(0.1)) return "@";
        std::string name = word();
        if (chance(0.05)) name += "\\\"q";
        return quoted(name);
    }

    // A hex list of `bytes`, wrapped as regedit does or in the odd ways a hand-made file may be.
    void hex(std::string *out, const std::string &head, const std::string &bytes) {
        std::string current = head;
        const bool odd = chance(0.2);
        for (size_t i = 0; i < bytes.size(); ++i) {
            char token[8];
            snprintf(token, sizeof token, chance(0.1) ? "%02X" : "%02x", static_cast<unsigned char>(bytes[i]));
            std::string piece = token;
            if (odd && chance(0.1)) piece = " " + piece + "\t";
            if (odd && chance(0.05) && piece.size() == 2 && piece[0] == '0') piece = piece.substr(1);
            if (i + 1 < bytes.size() || (odd && chance(0.3))) piece += ",";
            if (odd && chance(0.03) && piece.size() >= 2) {
                // A byte cut in two by the line's end.
                line(out, current + piece.substr(0, 1) + "\\");
                current = "  " + piece.substr(1);
                continue;
            }
            if (current.size() + piece.size() > 77) {
                line(out, current + (odd && chance(0.2) ? "\\  " : "\\"));
                current = odd && chance(0.2) ? "" : "  ";
            }
            current += piece;
        }
        line(out, current);
    }

    std::string random_bytes(size_t count) {
        std::string bytes;
        for (size_t i = 0; i < count; ++i) bytes += static_cast<char>(pick(256));
        return bytes;
    }

    std::string text_value() {
        static const char *const TEXTS[] = {"C:\\Program Files\\Vendor\\app.exe", "%SystemRoot%\\system32",
                                            "plain", "", "with \"quotes\" and \\ back", "caf\xC3\xA9 \xE2\x82\xAC",
                                            "1.2.3", "https://example.test/x?y=1"};
        std::string text = TEXTS[pick(8)];
        if (chance(0.1)) text += std::to_string(pick(100000));
        if (chance(0.005)) text += std::string(5000, 'L');  // longer than the walk's buffer
        return text;
    }

    void value(std::string *out) {
        const std::string name = value_name();
        const size_t form = pick(20);
        if (form < 8) {
            line(out, name + (chance(0.05) ? " = " : "=") + quoted(text_value()) + (chance(0.03) ? "  " : ""));
        } else if (form < 10) {
            char digits[16];
            snprintf(digits, sizeof digits, chance(0.8) ? "%08x" : "%X", static_cast<unsigned>(random_()));
            line(out, name + "=dword:" + digits);
        } else if (form < 13) {
            hex(out, name + "=hex:", random_bytes(pick(chance(0.02) ? 6000 : 120)));
        } else if (form < 15) {
            hex(out, name + "=hex(2):", utf8_to_utf16le(text_value()) + std::string(2, '\0'));
        } else if (form < 16) {
            hex(out, name + "=hex(7):", utf8_to_utf16le(text_value() + '\0' + text_value()) + std::string(4, '\0'));
        } else if (form < 17) {
            static const char *const TYPES[] = {"hex(1):", "hex(0):", "hex(b):", "hex(4a0):", "HEX(7):", "hex(2):"};
            const std::string type = TYPES[pick(6)];
            hex(out, name + "=" + type, random_bytes(pick(3) == 0 ? 5 : 2 * pick(20)));  // odd lengths too
        } else if (form < 19 && deletions_) {
            line(out, name + "=-");
        } else {
            line(out, chance(0.5) ? "; a comment" : "   ");
        }
    }

    void section(std::string *out) {
        line(out, "");
        const std::string path = key_path();
        const size_t kind = deletions_ ? pick(100) : 6 + pick(94);
        if (kind < 5) {
            line(out, "[-" + path + "]");
        } else if (kind < 6) {
            line(out, "[-HKEY_CURRENT_USER]");
        } else {
            line(out, (chance(0.03) ? "  [" : "[") + path + "]");
        }
        const size_t values = chance(0.03) ? 30 + pick(30) : pick(8);
        for (size_t i = 0; i < values; ++i) value(out);
    }

    std::mt19937 random_;
    bool crlf_ = false;
    bool utf16_names_ = false;
    bool deletions_ = true;
};

// Every key and value below `key`, with full data and last-write time, as the Reg* calls give them.
void dump_all(HKEY key, const std::string &path, std::string *out) {
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD name_size = sizeof name;
        FILETIME time{};
        const LONG status = RegEnumKeyExA(key, index, name, &name_size, nullptr, nullptr, nullptr, &time);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) {
            *out += path + " subkey " + std::to_string(index) + " status " + std::to_string(status) + "\n";
            continue;
        }
        *out += path + "\\" + name + " [" + std::to_string(time.dwLowDateTime) + "]\n";
        HKEY subkey;
        if (RegOpenKeyExA(key, name, 0, KEY_READ, &subkey) != ERROR_SUCCESS) {
            *out += path + "\\" + name + " does not open\n";
            continue;
        }
        dump_all(subkey, path + "\\" + name, out);
        RegCloseKey(subkey);
    }
    static std::vector<BYTE> data(1 << 20);
    for (DWORD index = 0;; ++index) {
        char name[16384];
        DWORD name_size = sizeof name, data_size = static_cast<DWORD>(data.size()), type = 0;
        const LONG status = RegEnumValueA(key, index, name, &name_size, nullptr, &type, data.data(), &data_size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        *out += path + " \"" + (status == ERROR_SUCCESS ? std::string(name, name_size) : "?") + "\" " +
                std::to_string(type) + " " + std::to_string(status) + " " +
                std::string(reinterpret_cast<const char *>(data.data()), status == ERROR_SUCCESS ? data_size : 0) + "\n";
    }
}

std::string dump_registry() {
    std::string out;
    const HKEY roots[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS};
    for (HKEY root : roots) {
        out += "root\n";
        dump_all(root, "", &out);
    }
    return out;
}

// What the search prints for every root, with the count after each, searching data and names for a
// pattern that matches every value, in any case: the end-to-end output without the banner.
std::string search_everything() {
    static regexp *const EVERYTHING = regcompile("");  // compiled once, kept for the program's life
    SearchSettings settings = {};
    settings.pattern = EVERYTHING;
    settings.search_data = 1;
    settings.search_names = 1;
    settings.ignore_case = 1;
    SearchState state = search_state_start(&settings);
    ::testing::internal::CaptureStdout();
    const HKEY roots[] = {HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER};
    for (HKEY root : roots) printf("root: %d matches\n", SearchKey(root, &state, ""));
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// Keys that the load left for their first enumeration to put in order: none may be, since a walk in
// threads reads them from several threads.
size_t keys_left_unready() {
    size_t unready = 0;
    std::vector<const RegistryKey *> pending(std::begin(loaded_state().tree.roots), std::end(loaded_state().tree.roots));
    while (!pending.empty()) {
        const RegistryKey *key = pending.back();
        pending.pop_back();
        if (key->children_unsorted || key->has_deleted_values) ++unready;
        pending.insert(pending.end(), key->children, key->children + key->child_count);
    }
    return unready;
}

struct Outcome {
    size_t unready;       // keys, right after the load
    std::string registry;
    std::string printed;  // by the search
    std::string said;     // on standard error
    int failed;
};

// Loads with the reference loader or with the file loader in parts of `part_bytes` on `threads` threads,
// the parts' records in huge blocks when asked; with more than one thread the keys are also put in order
// by threads before the walk.
Outcome load_with(const std::vector<std::string> &paths, bool reference, size_t part_bytes, unsigned threads,
                  bool huge_blocks = false) {
    const RegFileLoadTuning saved = reg_file_load_tuning;
    const size_t saved_prepare_keys = tree_parallel_prepare_keys;
    reg_file_load_tuning.loader = reference ? reg_file_load_reference : nullptr;
    reg_file_load_tuning.min_chunk_bytes = part_bytes;
    reg_file_load_tuning.max_threads = threads;
    if (huge_blocks) reg_file_load_tuning.huge_blocks_from_part_bytes = 0;
    tree_parallel_prepare_keys = threads > 1 ? 1 : SIZE_MAX;
    ::testing::internal::CaptureStderr();
    load_registry(paths);
    Outcome outcome;
    outcome.unready = keys_left_unready();
    outcome.registry = dump_registry();
    outcome.said = ::testing::internal::GetCapturedStderr();
    outcome.printed = search_everything();
    outcome.failed = registry_failed();
    reg_file_load_tuning = saved;
    tree_parallel_prepare_keys = saved_prepare_keys;
    return outcome;
}

const char V5[] = "Windows Registry Editor Version 5.00";

TEST(RegistryLoaderComparison, GeneratedFilesLoadAsTheEventParserLoadsThem) {
    const std::string folder = make_scratch_folder();
    RegText text(20261222);
    const std::string utf16 = folder + "/machine.reg", utf8 = folder + "/user.reg", old = folder + "/old.reg";
    write_file(utf16, as_utf16_file(std::string(V5) + "\r\n" + text.make(9000, true, true)));
    write_file(utf8, "\xEF\xBB\xBF" + std::string(V5) + "\n" + text.make(6000, false, false));
    write_file(old, "REGEDIT4\r\n" + text.make(1500, true, false));
    const std::vector<std::string> paths = {utf16, utf8, old};

    const Outcome reference = load_with(paths, true, 8u << 20, 1);
    ASSERT_GT(reference.registry.size(), 1000000u) << "the files should make a registry of some size";
    ASSERT_GT(reference.printed.size(), 500000u) << "the search should print much of it";
    ASSERT_EQ(reference.failed, 0) << reference.said;
    struct Split {
        size_t part_bytes;
        unsigned threads;
        bool huge_blocks;
    };
    for (const Split split : {Split{8u << 20, 1, false}, Split{8u << 20, 2, true}, Split{64u << 10, 7, false},
                              Split{4096, 64, false}}) {
        const Outcome loaded = load_with(paths, false, split.part_bytes, split.threads, split.huge_blocks);
        EXPECT_EQ(loaded.said, reference.said) << split.part_bytes << " bytes a part";
        EXPECT_EQ(loaded.failed, reference.failed);
        EXPECT_EQ(loaded.unready, 0u) << split.part_bytes << " bytes a part";
        EXPECT_TRUE(loaded.registry == reference.registry) << split.part_bytes << " bytes a part: the registries differ";
        EXPECT_TRUE(loaded.printed == reference.printed) << split.part_bytes << " bytes a part: the searches differ";
    }
}

// An export holds no deletions, so every part of it is committed into a tree of its own by its thread and
// grafted into the registry's tree afterwards: the same registry again, merged over what came before.
TEST(RegistryLoaderComparison, PartsBuiltApartGraftAsTheEventParserMerges) {
    const std::string folder = make_scratch_folder();
    RegText text(424242);
    const std::string first = folder + "/first.reg", second = folder + "/second.reg";
    write_file(first, as_utf16_file(std::string(V5) + "\r\n" + text.make(6000, true, true, false)));
    write_file(second, std::string(V5) + "\n" + text.make(3000, false, false, false));
    const std::vector<std::string> paths = {first, second};
    const Outcome reference = load_with(paths, true, 8u << 20, 1);
    ASSERT_GT(reference.registry.size(), 500000u);
    for (const unsigned threads : {2u, 9u, 64u}) {
        const Outcome loaded = load_with(paths, false, 4096, threads);
        EXPECT_EQ(loaded.said, reference.said) << threads << " threads";
        EXPECT_EQ(loaded.unready, 0u) << threads << " threads";
        EXPECT_TRUE(loaded.registry == reference.registry) << threads << " threads: the registries differ";
        EXPECT_TRUE(loaded.printed == reference.printed) << threads << " threads: the searches differ";
    }
}

// Damaged copies: a line cut, doubled or swapped with a stray one, a byte changed. Whatever the damage,
// both loaders must agree: the same error, or the same registry.
TEST(RegistryLoaderComparison, DamagedFilesAreJudgedAsTheEventParserJudgesThem) {
    const std::string folder = make_scratch_folder();
    RegText text(7);
    const std::string base = std::string(V5) + "\n" + text.make(60, false, false);
    std::mt19937 random(99);
    static const char *const STRAY[] = {"[", "]", "\"", "=", "\\", "-", "@", ",", "hex:", "\n", "\r", " ", "0",
                                        "dword:", "(", ")", "x"};
    int still_loading = 0;
    for (int round = 0; round < 300; ++round) {
        std::string damaged = base;
        const size_t at = std::uniform_int_distribution<size_t>(0, damaged.size() - 1)(random);
        const int how = round % 3;
        if (how == 0) {
            damaged.insert(at, STRAY[random() % (sizeof STRAY / sizeof STRAY[0])]);
        } else if (how == 1) {
            damaged.erase(at, 1 + random() % 8);
        } else {
            damaged[at] = static_cast<char>(random() % 128);
        }
        const bool utf16 = round % 2 == 1;
        const std::string path = folder + "/damaged.reg";
        write_file(path, utf16 ? as_utf16_file(damaged) : damaged);
        const Outcome reference = load_with({path}, true, 8u << 20, 1);
        const Outcome loaded = load_with({path}, false, 512, 4);
        ASSERT_EQ(loaded.said, reference.said) << "round " << round << ":\n" << damaged;
        ASSERT_TRUE(loaded.registry == reference.registry) << "round " << round << ":\n" << damaged;
        still_loading += reference.failed == 0;
    }
    // Both outcomes must have been judged often enough to mean something.
    EXPECT_GT(still_loading, 30);
    EXPECT_LT(still_loading, 270);
}

std::string whole_index_text(const RegFileImage &image);

// A hex list loses one trailing backslash for each line it takes in and goes on while it still ends in one,
// so a line of two backslashes takes in an empty line and the line after it, a section line too: the loader
// must join such lists as the event parser does, in one part and in parts cut at that section line.
TEST(RegistryLoaderComparison, HexListsJoinedOverSeveralBackslashesLoadAsTheEventParserLoadsThem) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/joined.reg";
    const std::string head = std::string(V5) + "\n[HKEY_CURRENT_USER\\K]\n";
    std::string filler = "\"pad\"=hex:";
    for (int i = 0; i < 200; ++i) filler += "00,";
    filler += "\n";
    const struct {
        const char *what;
        std::string body;
    } cases[] = {
        {"two backslashes take in an empty line and the next", "\"v\"=hex:01,\\\\\n\n02\n\"w\"=\"x\"\n"},
        {"a token cut by two backslashes", "\"v\"=hex(2):4\\\\\n\n1,00,00,00\n"},
        {"a backslash left inside a list", "\"v\"=hex:01,\\\\\n02\n"},
        {"two backslashes and then the end of the file", "\"v\"=hex:01,\\\\\n\n"},
        {"a section line taken in as hex data", "\"v\"=hex:01,\\\\\n\n[HKEY_CURRENT_USER\\L]\n\"w\"=\"x\"\n"},
        {"a section line after an empty line ends a list of one backslash",
         "\"v\"=hex:01,\\\n\n[HKEY_CURRENT_USER\\L]\n\"w\"=\"x\"\n"},
    };
    for (const auto &test : cases) {
        for (const bool utf16 : {false, true}) {
            std::string body;
            for (int i = 0; i < 40; ++i) body += "[HKEY_CURRENT_USER\\P" + std::to_string(i) + "]\n" + filler;
            // The list's first line long enough that the cut in the middle of the file falls within it: the part
            // before the next section line then holds the list's start alone.
            std::string joined = test.body, run;
            for (int i = 0; i < 700; ++i) run += "01,";
            const std::string start = "\"v\"=hex:01,";
            if (joined.compare(0, start.size(), start) == 0) joined.replace(0, start.size(), "\"v\"=hex:" + run);
            body += "[HKEY_CURRENT_USER\\K]\n" + joined;
            for (int i = 0; i < 40; ++i) body += "[HKEY_CURRENT_USER\\Q" + std::to_string(i) + "]\n" + filler;
            const std::string file = head + body;
            write_file(path, utf16 ? as_utf16_file(file) : file);
            const Outcome reference = load_with({path}, true, 8u << 20, 1);
            RegFileImage oracle;
            RegFileError oracle_error;
            const std::string bytes = utf16 ? as_utf16_file(file) : file;
            const bool parses = reg_file_index_by_events(bytes, &oracle, &oracle_error);
            for (const size_t part_bytes : {size_t{8} << 20, size_t{700}, size_t{64}}) {
                const Outcome loaded = load_with({path}, false, part_bytes, 8);
                EXPECT_EQ(loaded.said, reference.said) << test.what << ", " << part_bytes << " bytes a part";
                EXPECT_EQ(loaded.failed, reference.failed) << test.what;
                EXPECT_TRUE(loaded.registry == reference.registry) << test.what << ", " << part_bytes << " bytes a part";
                // The index, checked line by line in as many parts, judges the file alike.
                const RegFileLoadTuning saved = reg_file_load_tuning;
                reg_file_load_tuning.min_chunk_bytes = part_bytes;
                reg_file_load_tuning.max_threads = 8;
                RegFileImage indexed;
                RegFileError error;
                const bool indexes = reg_file_index(bytes, false, &indexed, &error);
                reg_file_load_tuning = saved;
                EXPECT_EQ(indexes, parses) << test.what << ", " << part_bytes << " bytes a part";
                EXPECT_EQ(error.line, oracle_error.line) << test.what << ", " << part_bytes << " bytes a part";
                EXPECT_EQ(error.reason, oracle_error.reason) << test.what;
                if (parses && indexes) {
                    EXPECT_EQ(whole_index_text(indexed), whole_index_text(oracle)) << test.what;
                }
            }
        }
    }
}

// The loader checks long hex lists and section lines a block of units at a time: a unit out of place at any
// point of a block (the low byte of a UTF-16 unit alike to a digit or a comma included), and section lines
// about the depth limit, must be judged as the event parser judges them.
TEST(RegistryLoaderComparison, BlockScansJudgeEveryUnitAsTheEventParserDoes) {
    const std::string folder = make_scratch_folder();
    const std::string path = folder + "/blocks.reg";
    std::string list;
    for (int i = 0; i < 40; ++i) list += "a5,";
    list += "0F";
    const auto judged_alike = [&](const std::string &file, bool utf16, const std::string &what) {
        write_file(path, utf16 ? as_utf16_file(file) : file);
        const Outcome reference = load_with({path}, true, 8u << 20, 1);
        const Outcome loaded = load_with({path}, false, 8u << 20, 1);
        EXPECT_EQ(loaded.said, reference.said) << what;
        EXPECT_EQ(loaded.failed, reference.failed) << what;
        EXPECT_TRUE(loaded.registry == reference.registry) << what;
    };
    static const char *const UNITS[] = {"g", "G", "/", ":", "@", "`", ",", "0", " ", "\xC4\xB0" /* U+0130 */,
                                        "\xEF\xBC\x90" /* U+FF10 */, "\xE2\xB0\xAC" /* U+2C2C */};
    for (const bool utf16 : {false, true}) {
        for (size_t at = 0; at < 60; ++at) {
            for (const char *unit : UNITS) {
                if (!utf16 && (unit[0] & 0x80)) continue;
                std::string damaged = list;
                damaged.replace(at, 1, unit);
                judged_alike(std::string(V5) + "\n[HKEY_CURRENT_USER\\K]\n\"v\"=hex:" + damaged + "\n", utf16,
                             damaged);
            }
        }
        // Texts and names are decoded 8 units at a time while they are ASCII without escapes.
        static const char *const IN_TEXT[] = {"\\\\", "\\\"", "\\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
        const std::string plain = "C:\\\\Program Files\\\\Vendor\\\\Product 2000\\\\x.exe";
        for (size_t at = 0; at < plain.size(); ++at) {
            for (const char *piece : IN_TEXT) {
                const std::string text = plain.substr(0, at) + piece + plain.substr(at);
                judged_alike(std::string(V5) + "\n[HKEY_CURRENT_USER\\K]\n\"" + text + "\"=\"" + text + "\"\n", utf16, text);
            }
        }
        const std::string key = "HKEY_CURRENT_USER\\Software\\Vendor\\Product\\Settings";
        for (size_t at = 0; at < key.size(); ++at) {
            std::string damaged = key;
            damaged[at] = '\0';
            judged_alike(std::string(V5) + "\n[" + damaged + "]\n\"v\"=\"x\"\n", utf16, "zero at " + std::to_string(at));
        }
        // Too deep for a dump of the registry: the two loaders' verdicts alone.
        for (const size_t parts : {511u, 512u, 513u}) {
            std::string key = "HKEY_CURRENT_USER";
            for (size_t i = 0; i < parts; ++i) key += "\\k";
            const std::string file = std::string(V5) + "\n[" + key + "]\n\"v\"=\"x\"\n";
            write_file(path, utf16 ? as_utf16_file(file) : file);
            std::string said[2];
            for (const bool reference : {true, false}) {
                reg_file_load_tuning.loader = reference ? reg_file_load_reference : nullptr;
                ::testing::internal::CaptureStderr();
                load_registry({path});
                said[reference] = ::testing::internal::GetCapturedStderr();
                reg_file_load_tuning.loader = nullptr;
            }
            EXPECT_EQ(said[false], said[true]) << parts << " parts";
            EXPECT_EQ(said[true].empty(), parts <= 512) << said[true];
        }
        const std::string empty_parts = "HKEY_CURRENT_USER\\a" + std::string(600, '\\') + "b";
        judged_alike(std::string(V5) + "\n[" + empty_parts + "]\n\"v\"=\"x\"\n", utf16, "600 backslashes");
    }
}

// The whole index as text: every key, live or not, with its generation, section end and subkeys, and every
// value slot, gone ones included; by path, as two builds may number keys and fill slots in other orders.
std::string whole_index_text(const RegFileImage &image) {
    const RegFileIndex &index = image.index;
    std::vector<std::string> lines;
    for (uint32_t key = 0; key < index.keys.size(); ++key) {
        const RegFileKeySpot &spot = index.keys[key];
        std::vector<std::string> children;
        for (uint32_t child = spot.first_child; child != REG_FILE_NO_KEY; child = index.keys[child].next_sibling)
            children.emplace_back(reg_file_key_path(index, child));
        std::sort(children.begin(), children.end());
        std::string line = std::string(reg_file_key_path(index, key)) + (spot.live ? " live " : " not live ") +
                           std::to_string(spot.generation) + " ends " + std::to_string(spot.section_end) + " above";
        if (spot.parent != REG_FILE_NO_KEY) line += " " + std::string(reg_file_key_path(index, spot.parent));
        line += " below";
        for (const std::string &child : children) line += " " + child;
        lines.push_back(line);
    }
    size_t values = 0;
    for (const RegFileValueSlot &slot : index.value_slots) {
        if (slot.key == REG_FILE_NO_KEY) continue;
        ++values;
        const RegFileValueSpot spot = reg_file_slot_spot(index, slot);
        lines.push_back(std::string(reg_file_key_path(index, slot.key)) + " value " + std::to_string(slot.name_hash) +
                        (spot.live ? " " : " gone ") + std::to_string(spot.generation) + " " +
                        std::to_string(spot.begin) + "-" + std::to_string(spot.end));
    }
    std::sort(lines.begin(), lines.end());
    std::string out = std::to_string(image.encoding) + " " + std::to_string(image.version) + " " +
                      std::to_string(values) + " of " + std::to_string(index.value_count) + " values\n";
    for (const std::string &line : lines) out += line + "\n";
    return out;
}

TEST(RegistryLoaderComparison, TheWritersIndexInPartsIsTheEventParsersIndex) {
    RegText text(5150);
    struct File {
        const char *what;
        std::string bytes;
    };
    // Values whose lines are longer than an index slot holds of a length, one of them given again short.
    std::string long_hex;
    for (int line = 0; line < 1000; ++line) long_hex += "  00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,ff,00,11,22,33,44,55,66,77,\\\n";
    const std::string long_values = "\n[HKEY_CURRENT_USER\\Long]\n\"big\"=hex:\\\n" + long_hex + "  00\n\"small\"=\"x\"\n"
                                    "\"one line\"=\"" + std::string(70000, 'q') + "\"\n\"big\"=\"short now\"\n"
                                    "\"last\"=hex:\\\n" + long_hex + "  01\n";
    const File files[] = {
        {"UTF-8 export with values of long lines", std::string(V5) + "\n" + text.make(5000, false, false, false) + long_values},
        {"UTF-16LE export", as_utf16_file(std::string(V5) + "\r\n" + text.make(5000, true, true, false))},
        {"UTF-16LE with deletions", as_utf16_file(std::string(V5) + "\r\n" + text.make(5000, true, true, true))},
        {"UTF-8 export", std::string(V5) + "\n" + text.make(5000, false, false, false)},
        {"UTF-8 with a byte-order mark, deletions, REGEDIT4", "\xEF\xBB\xBFREGEDIT4\r\n" + text.make(5000, true, false)},
    };
    const RegFileLoadTuning saved = reg_file_load_tuning;
    for (const File &file : files) {
        ASSERT_GT(file.bytes.size(), 1000000u) << file.what;
        RegFileImage parsed;
        RegFileError error;
        ASSERT_TRUE(reg_file_index_by_events(file.bytes, &parsed, &error)) << file.what << ":" << error.line << ": " << error.reason;
        const std::string expected = whole_index_text(parsed);
        ASSERT_GT(parsed.index.value_count, 10000u) << file.what;
        struct Split {
            size_t part_bytes;
            unsigned threads;
        };
        for (const Split split : {Split{8u << 20, 1}, Split{64u << 10, 7}, Split{4096, 64}}) {
            reg_file_load_tuning.min_chunk_bytes = split.part_bytes;
            reg_file_load_tuning.max_threads = split.threads;
            for (const bool checked : {true, false}) {
                RegFileImage scanned;
                ASSERT_TRUE(reg_file_index(file.bytes, checked, &scanned, &error));
                EXPECT_TRUE(whole_index_text(scanned) == expected)
                    << file.what << ", " << split.threads << " threads" << (checked ? "" : ", every line checked");
            }
        }
        reg_file_load_tuning = saved;
    }
}

}  // namespace
