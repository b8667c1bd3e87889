# The pattern engine against PCRE2 on thousands of generated patterns and texts (fixed seed, a few seconds).
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

add_executable(regex_differential_test ${CMAKE_CURRENT_LIST_DIR}/differential_test.cpp)
target_link_libraries(regex_differential_test PRIVATE hivehound_regex PkgConfig::PCRE2 GTest::gtest_main)
gtest_discover_tests(regex_differential_test)
