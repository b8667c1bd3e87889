// The walk and the value search on registries built in memory through the platform's test seam: keys that
// cannot be opened at all or only for reading, and data shapes that no .reg fixture gives. The end-to-end
// tables (tests/e2e) cover everything that a .reg file can show.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/registry_seam.h"
#include "search/search.h"

namespace {

const char BASE[] = "Software\\HivehoundTest";

struct SeamKey {
    const char *path;  // below BASE; "" is BASE itself
    registry_seam_access access;
    std::vector<std::pair<const char *, const char *>> values;  // name, REG_SZ text
};

std::string full_path(const char *path) { return *path ? std::string(BASE) + "\\" + path : BASE; }

// Walks HKEY_CURRENT_USER searching the data for `pattern` into `state`, and
// returns the count with what the walk printed on each stream.
int search_data_capturing(const char *pattern, SearchState *state, std::string *output, std::string *errors) {
    SearchSettings settings = {};
    settings.pattern = regcompile(pattern);
    settings.search_data = 1;
    *state = search_state_start(&settings);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int count = SearchKey(HKEY_CURRENT_USER, state, "");
    fflush(stdout);
    *output = testing::internal::GetCapturedStdout();
    *errors = testing::internal::GetCapturedStderr();
    free(settings.pattern);
    state->settings = nullptr;  // it pointed to this frame's settings
    return count;
}

void build(const std::vector<SeamKey> &keys) {
    registry_seam_reset();
    for (const SeamKey &key : keys) {
        std::string path = full_path(key.path);
        registry_seam_add_key(HKEY_CURRENT_USER, path.c_str(), key.access);
        for (const auto &value : key.values)
            registry_seam_set_value(HKEY_CURRENT_USER, path.c_str(), value.first, REG_SZ, value.second,
                                    static_cast<DWORD>(strlen(value.second) + 1));
    }
}

std::string stored_text(const char *path, const char *name) {
    BYTE data[8192];
    DWORD size = sizeof data;
    DWORD type = 0;
    std::string key = full_path(path);
    if (registry_seam_get_value(HKEY_CURRENT_USER, key.c_str(), name, &type, data, &size) != ERROR_SUCCESS)
        return "<missing>";
    return std::string(reinterpret_cast<char *>(data), size).c_str();
}

struct SearchRun {
    int count;
    std::string output;
};

// Searches HKEY_CURRENT_USER with `pattern`; replaces with `replacement` without asking when it is given.
SearchRun search(const char *pattern, const char *replacement = nullptr) {
    SearchSettings settings = {};
    settings.pattern = regcompile(pattern);
    EXPECT_NE(settings.pattern, nullptr);
    settings.search_data = 1;
    settings.replacement = replacement;
    settings.replace_data = replacement != nullptr;
    SearchState state = search_state_start(&settings);
    testing::internal::CaptureStdout();
    int count = SearchKey(HKEY_CURRENT_USER, &state, "");
    fflush(stdout);
    SearchRun run{count, testing::internal::GetCapturedStdout()};
    free(settings.pattern);
    return run;
}

TEST(SearchKeyAccess, KeyThatCannotBeOpenedIsPassedOverWithItsSubtree) {
    build({
        {"A", SEAM_FULL_ACCESS, {{"V", "hhqseam in A"}}},
        {"B", SEAM_NO_ACCESS, {{"V", "hhqseam in B"}}},
        {"B\\Below", SEAM_FULL_ACCESS, {{"V", "hhqseam below B"}}},
        {"C", SEAM_FULL_ACCESS, {{"V", "hhqseam in C"}}},
    });
    SearchRun run = search("hhqseam");
    EXPECT_EQ(run.count, 2);
    EXPECT_EQ(run.output,
              "\\Software\\HivehoundTest\\A\\V: hhqseam in A\n"
              "\\Software\\HivehoundTest\\C\\V: hhqseam in C\n");
}

TEST(SearchKeyAccess, ReadOnlyKeyIsSearchedAndItsWritesFailOneByOne) {
    build({
        {"Locked", SEAM_READ_ONLY, {{"First", "hhqseam one"}, {"Second", "hhqseam two"}}},
        {"Open", SEAM_FULL_ACCESS, {{"V", "hhqseam open"}}},
    });
    SearchRun run = search("hhqseam", "done");
    EXPECT_EQ(run.count, 3);
    // The system's message text brings its own line break, and it is printed as given.
    EXPECT_EQ(run.output,
              "\\Software\\HivehoundTest\\Locked\\First: hhqseam one\n"
              "Failed with error: Access is denied.\n\n"
              "\\Software\\HivehoundTest\\Locked\\Second: hhqseam two\n"
              "Failed with error: Access is denied.\n\n"
              "\\Software\\HivehoundTest\\Open\\V: hhqseam open\n"
              "Changed to: done open\n");
    EXPECT_EQ(stored_text("Locked", "First"), "hhqseam one");
    EXPECT_EQ(stored_text("Locked", "Second"), "hhqseam two");
    EXPECT_EQ(stored_text("Open", "V"), "done open");
}

// String data that fill the whole data buffer with no terminator in it, and data with an embedded zero.
TEST(SearchKeyData, TextIsBoundedByTheSizeTheEnumerationReports) {
    registry_seam_reset();
    std::string path = full_path("Raw");
    std::string full(4089, 'x');
    full += "hhqfull";  // 4,096 bytes, no terminator
    registry_seam_set_value(HKEY_CURRENT_USER, path.c_str(), "Full", REG_SZ, full.data(),
                            static_cast<DWORD>(full.size()));
    const char short_text[] = {'h', 'h', 'q', 'e', 'n', 'd'};  // no terminator
    registry_seam_set_value(HKEY_CURRENT_USER, path.c_str(), "Short", REG_EXPAND_SZ, short_text,
                            sizeof short_text);
    const char embedded[] = "hhqcut\0hhqhidden";
    registry_seam_set_value(HKEY_CURRENT_USER, path.c_str(), "Embedded", REG_SZ, embedded, sizeof embedded);

    SearchRun run = search("hhq[a-z]*$");
    EXPECT_EQ(run.count, 3);
    EXPECT_EQ(run.output,
              "\\Software\\HivehoundTest\\Raw\\Full: " + full + "\n" +
                  "\\Software\\HivehoundTest\\Raw\\Short: hhqend\n"
                  "\\Software\\HivehoundTest\\Raw\\Embedded: hhqcut\n");
}

// Key names of 255 characters in a multibyte encoding need more than the 256 bytes of the walk's fixed
// buffer, and are read again into a larger one; a name that does not fit that either (no registry holds
// one) is reported on standard error and marks the run failed, and its siblings are still walked.
TEST(SearchKeyNames, LongKeyNamesAreWalkedAndOnlyAnImpossibleOneIsReported) {
    std::string wide;
    for (int i = 0; i < 255; i++) wide += "\xC3\xA9";  // 255 characters, 510 bytes
    const std::string too_long(1024, 'k');
    build({
        {"A", SEAM_FULL_ACCESS, {{"V", "hhqseam in A"}}},
        {"B", SEAM_FULL_ACCESS, {}},
        {"Z", SEAM_FULL_ACCESS, {{"V", "hhqseam in Z"}}},
    });
    const std::string wide_path = full_path("B") + "\\" + wide;
    const std::string long_path = full_path("B") + "\\" + too_long;
    registry_seam_set_value(HKEY_CURRENT_USER, wide_path.c_str(), "V", REG_SZ, "hhqseam wide", 13);
    registry_seam_set_value(HKEY_CURRENT_USER, long_path.c_str(), "V", REG_SZ, "hhqseam lost", 13);

    SearchState state = {};
    std::string output, errors;
    int count = search_data_capturing("hhqseam", &state, &output, &errors);

    EXPECT_EQ(count, 3);
    EXPECT_EQ(output, "\\Software\\HivehoundTest\\A\\V: hhqseam in A\n"
                      "\\Software\\HivehoundTest\\B\\" + wide + "\\V: hhqseam wide\n"
                      "\\Software\\HivehoundTest\\Z\\V: hhqseam in Z\n");
    EXPECT_EQ(errors, "hivehound: subkey 0 of \\Software\\HivehoundTest\\B\\ is passed over: its name is longer "
                      "than 1,023 bytes\n");
    EXPECT_EQ(state.failed, 1);
    EXPECT_EQ(state.stopped, 0);
}

// Values whose name, data or both outgrow the fixed buffers are read again with larger blocks, step by
// step, in every combination; a name that outgrows the largest block (no registry holds one) is reported
// and marks the run failed, and the values after it are still searched.
TEST(SearchKeyValues, EntriesOutgrowingTheBuffersAreReadAgainInEveryCombination) {
    const struct {
        size_t name_length, data_length;
        bool found;
    } shapes[] = {
        {300, 10, true},     // the name needs the 16,384-byte block
        {20000, 10, true},   // and then the 65,536-byte one
        {300, 5000, true},   // the data first, then the name
        {10, 70000, true},   // the data alone
        {70000, 10, false},  // longer than any block
    };
    registry_seam_reset();
    const std::string path = full_path("Grown");
    std::string expected;
    char prefix = 'a';
    for (const auto &shape : shapes) {
        const std::string name = prefix++ + std::string(shape.name_length - 1, 'n');
        const std::string data = std::string(shape.data_length - 7, 'd') + "hhqseam";
        registry_seam_set_value(HKEY_CURRENT_USER, path.c_str(), name.c_str(), REG_SZ, data.c_str(),
                                static_cast<DWORD>(data.size() + 1));
        if (shape.found) expected += "\\Software\\HivehoundTest\\Grown\\" + name + ": " + data + "\n";
    }
    SearchState state = {};
    std::string output, errors;
    int count = search_data_capturing("hhqseam$", &state, &output, &errors);

    EXPECT_EQ(count, 4);
    EXPECT_EQ(output, expected);
    EXPECT_EQ(errors, "hivehound: value 4 of \\Software\\HivehoundTest\\Grown\\ is passed over: its name is longer "
                      "than 65,535 bytes\n");
    EXPECT_EQ(state.failed, 1);
}

// A change of a string value is built from the matched text as stored, whatever case the search ignored,
// and keeps the bytes stored after the text's zero byte, which the search never saw; the same under the
// default types and under --types=all, and for the two string types.
TEST(SearchValueChange, AReplacementKeepsTheStoredCaseOfTheMatchAndTheBytesAfterTheText) {
    const char stored[] = "xHhQseam\0tail";  // 14 bytes with the zero byte at the end
    const std::string expected("x<HhQseam>\0tail\0", 16);
    const std::string path = full_path("Change");
    for (DWORD type : {REG_SZ, REG_EXPAND_SZ}) {
        for (uint32_t value_types : {0u, 0x7Fu}) {
            registry_seam_reset();
            registry_seam_set_value(HKEY_CURRENT_USER, path.c_str(), "V", type, stored, sizeof stored);
            SearchSettings settings = {};
            settings.pattern = regcompile("hhqseam");
            settings.search_data = 1;
            settings.ignore_case = 1;
            settings.replace_data = 1;
            settings.replacement = "<&>";
            settings.value_types = value_types;
            SearchState state = search_state_start(&settings);
            testing::internal::CaptureStdout();
            const int count = SearchKey(HKEY_CURRENT_USER, &state, "");
            fflush(stdout);
            const std::string output = testing::internal::GetCapturedStdout();
            free(settings.pattern);

            EXPECT_EQ(count, 1) << type << " " << value_types;
            EXPECT_EQ(output, "\\Software\\HivehoundTest\\Change\\V: xHhQseam\nChanged to: x<HhQseam>\n")
                << type << " " << value_types;
            BYTE data[64];
            DWORD size = sizeof data;
            DWORD stored_type = 0;
            ASSERT_EQ(registry_seam_get_value(HKEY_CURRENT_USER, path.c_str(), "V", &stored_type, data, &size),
                      ERROR_SUCCESS);
            EXPECT_EQ(stored_type, type);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), expected) << type << " " << value_types;
        }
    }
}

}  // namespace
