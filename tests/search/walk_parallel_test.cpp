// The walk in threads against the walk on one thread, on a registry built through the test seam with what
// no .reg file shows: keys that cannot be opened (passed over with their subtrees) and value names too long
// to be read (reported on standard error in their place), and a chain of keys as deep as the registry nests
// them. Each run's count, both streams and the state's
// outcome must be the same for 1, 2 and 64 threads, in replace mode also what the registry holds afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/posix/registry_seam.h"
#include "search/search.h"

namespace {

void set_text(const std::string &path, const std::string &name, const std::string &text) {
    registry_seam_set_value(HKEY_CURRENT_USER, path.c_str(), name.c_str(), REG_SZ, text.c_str(),
                            static_cast<DWORD>(text.size() + 1));
}

// About 6,000 keys in families of uneven size, so that the walk splits some keys and not others.
void build_registry() {
    registry_seam_reset();
    const std::string too_long(70000, 'n');
    for (int family = 0; family < 12; family++) {
        const std::string top = "Software\\Family" + std::to_string(family);
        registry_seam_add_key(HKEY_CURRENT_USER, top.c_str(), SEAM_FULL_ACCESS);
        const int members = family == 3 ? 3000 : 50 * (family + 1) / 2;
        for (int member = 0; member < members; member++) {
            const std::string key = top + "\\Member" + std::to_string(member) + "\\Leaf";
            const registry_seam_access access = member % 211 == 5 ? SEAM_NO_ACCESS
                                                : member % 97 == 3 ? SEAM_READ_ONLY
                                                                   : SEAM_FULL_ACCESS;
            registry_seam_add_key(HKEY_CURRENT_USER, key.c_str(), access);
            if (access == SEAM_NO_ACCESS) continue;
            set_text(key, "Path", member % 7 == 0 ? "C:\\zebra\\" + std::to_string(member) : "C:\\okapi");
            if (member % 13 == 0) set_text(key, "zebra name", "plain");
            if (member % 401 == 7) set_text(key, too_long, "zebra too");
            if (member % 509 == 1) set_text(key, "Long", std::string(9000, 'x') + "zebra");
        }
        set_text(top, "Own", "zebra of the family");
    }
    // A chain as deep as the registry nests keys, walked by one worker as the main thread walks it.
    std::string deep = "Software\\Deep";
    for (int level = 0; level < 500; level++) {
        deep += "\\k";
        registry_seam_add_key(HKEY_CURRENT_USER, deep.c_str(), SEAM_FULL_ACCESS);
        if (level % 50 == 49) set_text(deep, "Level", "zebra " + std::to_string(level));
    }
}

struct Outcome {
    int count;
    std::string output, errors;
    int failed;
    uint64_t hits;
    int limit_reached;
};

bool operator==(const Outcome &a, const Outcome &b) {
    return a.count == b.count && a.output == b.output && a.errors == b.errors && a.failed == b.failed &&
           a.hits == b.hits && a.limit_reached == b.limit_reached;
}

Outcome walk_with(const SearchSettings &settings, const char *threads) {
    setenv("HIVEHOUND_THREADS", threads, 1);
    SearchState state = search_state_start(&settings);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Outcome outcome{};
    outcome.count = SearchKey(HKEY_CURRENT_USER, &state, "");
    fflush(stdout);
    outcome.output = testing::internal::GetCapturedStdout();
    outcome.errors = testing::internal::GetCapturedStderr();
    outcome.failed = state.failed;
    outcome.hits = state.hits;
    outcome.limit_reached = state.hit_limit_reached;
    unsetenv("HIVEHOUND_THREADS");
    return outcome;
}

TEST(WalkInThreads, PrintsWhatTheSerialWalkPrints) {
    build_registry();
    regexp *pattern = regcompile("zebra");
    ASSERT_NE(pattern, nullptr);
    struct Case {
        const char *what;
        int names, keys, list_keys, json;
        uint64_t max_hits;
    };
    const Case cases[] = {
        {"data", 0, 0, 0, 0, 0},
        {"data and names", 1, 0, 0, 0, 0},
        {"key names too", 1, 1, 0, 0, 0},
        {"listed keys", 1, 1, 1, 0, 0},
        {"json", 1, 1, 0, 1, 0},
        {"the first hit", 0, 0, 0, 0, 1},
        {"a stop inside a split key", 1, 0, 0, 0, 150},
        {"a stop after an error line", 1, 1, 0, 0, 420},
    };
    for (const Case &c : cases) {
        SearchSettings settings = {};
        settings.pattern = pattern;
        settings.search_data = 1;
        settings.search_names = c.names;
        settings.match_keys = c.keys;
        settings.list_keys = c.list_keys;
        settings.json = c.json;
        settings.max_hits = c.max_hits;
        const Outcome serial = walk_with(settings, "1");
        ASSERT_GT(serial.count, 0) << c.what;
        if (c.max_hits == 0) {
            EXPECT_NE(serial.errors.find("is passed over"), std::string::npos) << c.what;
        }
        for (const char *threads : {"2", "64"}) {
            const Outcome parallel = walk_with(settings, threads);
            EXPECT_TRUE(parallel == serial) << c.what << " with " << threads << " threads:\n"
                                            << parallel.count << " hits, " << serial.count << " expected";
        }
    }
    free(pattern);
}

// Replace mode: each change goes through the handle the walk opened (a read-only key's change fails as the
// serial walk's does, a full-access key's is made), in walk order, and --max-count stops at the same change.
// What the registry holds afterwards is compared through a search of the new texts.
TEST(WalkInThreads, ReplacesWhatTheSerialWalkReplaces) {
    regexp *pattern = regcompile("zebra");
    regexp *changed = regcompile("okapi-zebra");
    ASSERT_NE(pattern, nullptr);
    ASSERT_NE(changed, nullptr);
    SearchSettings check = {};
    check.pattern = changed;
    check.search_data = 1;
    for (const uint64_t max_hits : {uint64_t{0}, uint64_t{150}}) {
        SearchSettings settings = {};
        settings.pattern = pattern;
        settings.search_data = 1;
        settings.replace_data = 1;
        settings.replacement = "okapi-&";
        settings.max_hits = max_hits;
        Outcome serial{}, serial_after{};
        for (const char *threads : {"1", "2", "64"}) {
            build_registry();
            const Outcome replaced = walk_with(settings, threads);
            const Outcome after = walk_with(check, "1");
            if (threads[0] == '1' && threads[1] == 0) {
                serial = replaced;
                serial_after = after;
                ASSERT_NE(serial.output.find("Changed to: "), std::string::npos);
                ASSERT_NE(serial.output.find("Failed with error: "), std::string::npos);
                continue;
            }
            EXPECT_TRUE(replaced == serial) << threads << " threads, --max-count=" << max_hits;
            EXPECT_TRUE(after == serial_after) << threads << " threads, --max-count=" << max_hits;
        }
    }
    free(changed);
    free(pattern);
}

}  // namespace
