// The engine's allocations failing: linked with malloc, calloc and realloc wrapped (-Wl,--wrap=...), so
// that they can be refused on request while everything else allocates as usual. The compiler allocates
// its record with malloc; the matcher's bounded walk its memo with calloc and its stack with realloc.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>

#include "engine_test_support.h"

#include <string>

namespace {
bool refuse_allocations = false;
bool refuse_memo = false;
bool refuse_stack = false;
}

extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size) {
    if (refuse_allocations) return nullptr;
    return __real_malloc(size);
}
extern "C" void *__real_calloc(size_t count, size_t size);
extern "C" void *__wrap_calloc(size_t count, size_t size) {
    if (refuse_memo) return nullptr;
    return __real_calloc(count, size);
}
extern "C" void *__real_realloc(void *block, size_t size);
extern "C" void *__wrap_realloc(void *block, size_t size) {
    if (refuse_stack) return nullptr;
    return __real_realloc(block, size);
}

namespace {

TEST(RegexCompile, AFailedAllocationIsReportedAsOutOfSpace) {
    regexp *record = reinterpret_cast<regexp *>(1);
    std::string printed = engine_test::printed_by([&] {
        refuse_allocations = true;
        record = regcompile("a(b|c)*");
        refuse_allocations = false;
    });
    EXPECT_EQ(printed, engine_test::report_line("out of space"));
    EXPECT_EQ(record, nullptr);
    // The failure leaves nothing behind: the next compile succeeds.
    record = regcompile("a(b|c)*");
    ASSERT_NE(record, nullptr);
    std::free(record);
}

// A search that needs the bounded walk (a repeated group over a long text) and cannot have its memory says
// so once and fails; the next search, with memory to be had, finds the match.
TEST(RegexMatch, ASearchWithoutMemoryForItsWalkSaysSoAndFails) {
    // Each case's text is longer than the one before: the walk keeps what it allocated for the next
    // search, and only a longer text makes it ask for more.
    struct Case {
        const char *name;
        bool *refused;
        size_t length;
    };
    const Case cases[] = {{"the memo", &refuse_memo, 100000}, {"the stack", &refuse_stack, 400000}};
    regexp *record = regcompile("((a)|b)*$");
    ASSERT_NE(record, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text(c.length, 'a');
        int found = -1;
        std::string printed = engine_test::printed_by([&] {
            *c.refused = true;
            found = regsearch(record, text.c_str());
            *c.refused = false;
        });
        EXPECT_EQ(printed, engine_test::report_line("out of memory"));
        EXPECT_EQ(found, 0);
        EXPECT_EQ(regsearch(record, text.c_str()), 1);
        EXPECT_EQ(engine_test::slot_span(record, 0, text.c_str()), (engine_test::Span{0, long(c.length)}));
    }
    std::free(record);
}

}  // namespace
