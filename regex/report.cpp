// The engine's one error reporter. Every failure in the compiler, the matcher and the expander passes
// through here exactly once per occurrence, as a single line on standard output; the caller then learns of
// the failure only from the function's return value.
#include <cstdio>

#include "regex/regexp.h"

void regreport(const char *message) {
    std::printf("Regular expression error: %s\n", message);
}
