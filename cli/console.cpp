// Console set-up: the one place that asks the platform whether standard output is a terminal, and that
// decides how a reader that goes away ends a run.
#include "cli/console.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
static int output_is_terminal() { return _isatty(_fileno(stdout)); }
#else
#include <csignal>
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

int console_color_wanted(int always) {
    int terminal = output_is_terminal();
#ifdef _WIN32
    // A Windows console shows the escapes as colours only once it is told to; a file or a pipe just gets them.
    if (terminal) {
        HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD mode = 0;
        const DWORD VIRTUAL_TERMINAL_PROCESSING = 0x0004;
        if (!GetConsoleMode(console, &mode) || !SetConsoleMode(console, mode | VIRTUAL_TERMINAL_PROCESSING))
            terminal = 0;
    }
#endif
    return always || terminal;
}

void console_keep_changes_on_closed_pipe() {
#ifndef _WIN32
    signal(SIGPIPE, SIG_IGN);  // Windows has no such signal: a write to a closed pipe fails there already
#endif
}
