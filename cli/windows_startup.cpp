// Start-up settings of the Windows executable, read by the mingw-w64 runtime before main.
//
// The runtime hands the command line to msvcrt's argument splitter, which expands wildcards (`*.txt`
// becomes the matching file names) when `_dowildcard` is nonzero. A search pattern is not a file name: the
// arguments must reach main as typed, split by the platform's quoting rules only. Whether expansion is on
// by default depends on how the runtime was configured, so it is pinned off here; this definition takes
// the place of the runtime's own.
extern "C" {
int _dowildcard = 0;
}
