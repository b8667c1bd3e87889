// Console set-up for standard output, the same on every platform.
#ifndef HIVEHOUND_CLI_CONSOLE_H
#define HIVEHOUND_CLI_CONSOLE_H

// Makes standard output unbuffered when it is a terminal, so each line is on the screen when its print
// returns, and fully buffered in 4,096-byte blocks when it goes to a file or a pipe. Call it before anything
// is printed.
void console_setup_output();

// Whether to colour the output: always when `always` is set, else only when standard output is a terminal
// that shows colours (on Windows, a console that accepts the escapes once asked to).
int console_color_wanted(int always);

// For a run that changes the registry: a reader of standard output that goes away early (`| head`) makes
// the next write fail with EPIPE instead of ending the process by SIGPIPE, so the run stops as it does for
// any output that cannot be written, and the changes it accepted before are kept, not dropped unwritten.
void console_keep_changes_on_closed_pipe();

#endif
