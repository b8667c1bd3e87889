// Console set-up: the one place that asks the platform whether standard output is a terminal.
#include "cli/console.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
static int output_is_terminal() { return _isatty(_fileno(stdout)); }
#else
#include <unistd.h>
static int output_is_terminal() { return isatty(fileno(stdout)); }
#endif

namespace {
constexpr size_t OUTPUT_BUFFER_BYTES = 4096;
char output_buffer[OUTPUT_BUFFER_BYTES];
}  // namespace

void console_setup_output() {
    if (output_is_terminal())
        setvbuf(stdout, nullptr, _IONBF, 0);
    else
        setvbuf(stdout, output_buffer, _IOFBF, OUTPUT_BUFFER_BYTES);
}
