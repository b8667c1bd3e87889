// The compiler's one allocation failing: linked with malloc wrapped (-Wl,--wrap=malloc), so that the
// engine's allocation can be refused on request while everything else allocates as usual.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>

#include "engine_test_support.h"

namespace {
bool refuse_allocations = false;
}

extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size) {
    if (refuse_allocations) return nullptr;
    return __real_malloc(size);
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

}  // namespace
