// Fuzz harness of case-insensitive searching: a pattern compiled with a folding (regcompilefolded) and
// searched in a stored text must find what the lowercased pattern finds in a lowercased copy of the text,
// with every slot the same, for every kind of search (tests/regex/fold_oracle.h).
//
// An input is a choice byte, a pattern, a zero byte and a text. The choice's low bit picks the folding (the
// system's CharLowerA, or a code page's table of single bytes), the next the plain walk, the next the
// bounded walk from the first attempt. The engine's messages go to /dev/null; a difference aborts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry.h"
#include "search/case_folding.h"
#include "tests/regex/fold_oracle.h"

namespace {

const RegexpFolding CODE_PAGE = fold_oracle::code_page_folding();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
    static bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size == 0 || size > 4096) return 0;
    unsigned choice = data[0];
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t zero = rest.find('\0');
    std::string pattern = rest.substr(0, zero);
    std::string text = zero == std::string::npos ? std::string() : rest.substr(zero + 1);
    text = text.substr(0, text.find('\0'));
    const bool system = (choice & 1) == 0;
    fold_oracle::Lowercase lowercase = [system](char *at) {
        if (system) {
            CharLowerA(at);
            return;
        }
        for (; *at != '\0'; ++at) *at = static_cast<char>(CODE_PAGE.single[static_cast<unsigned char>(*at)]);
    };
    regsetplainwalk((choice & 2) != 0);
    regsetwalk((choice & 4) != 0 ? WALK_BOUNDED : WALK_AUTOMATIC);
    std::string found =
        fold_oracle::difference(pattern, text, system ? case_folding_of_system() : &CODE_PAGE, lowercase);
    if (!found.empty()) {
        std::fprintf(stderr, "fold fuzz: /%s/ on \"%s\": %s\n", pattern.c_str(), text.c_str(), found.c_str());
        std::abort();
    }
    return 0;
}
