// The engine's one error reporter. Every failure in the compiler, the matcher and the expander passes
// through here exactly once per occurrence, as a single line on standard output (or the stream the caller
// chose); the caller then learns of the failure only from the function's return value.
#include <cstdio>

#include "regex/regexp.h"

namespace {

FILE *report_stream = nullptr;  // null: standard output, looked up at each report

}  // namespace

void regreport(const char *message) {
    std::fprintf(report_stream ? report_stream : stdout, "Regular expression error: %s\n", message);
}

void regreportto(FILE *stream) { report_stream = stream; }
