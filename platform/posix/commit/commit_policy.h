// When accepted changes are written to their files: the one commit policy of every storage format.
//
// A source that keeps the changes RegSetValueExA accepted in memory (RegistrySource::has_pending) tells the
// policy with commit_policy_pending() each time it accepts one, and the policy has it write them
// (RegistrySource::commit_pending) at these moments, whichever comes first:
//  1. before the program waits for the user: the search calls RegFlushKey before it reads an answer;
//  2. once the oldest uncommitted change is a second old, checked by commit_policy_tick(), which every Reg*
//     call makes (a flag test while nothing is pending, a coarse clock read while something is; no thread
//     and no timer);
//  3. at the end of the run (atexit). A change that could not be committed, then or earlier in the run,
//     makes the exit status 1 whatever main returned;
//  4. on SIGINT, SIGTERM and SIGHUP: while changes are pending the handler only records the signal; the
//     next Reg* call (or the exit) commits and then raises the signal again with its default action (a
//     commit that finds another run holding the file's lock writes nothing then, file_commit.h). With
//     nothing pending the signal takes its default action at once. A signal that was ignored when the first
//     change came stays ignored.
//
// What this promises: a change that RegSetValueExA accepted is in its file within about a second, or
// before the next prompt, whichever is sooner, unless the commit finds a conflict or a failure, which is
// reported on standard error and counts in registry_failed(). A SIGKILL or a power cut loses at most the
// changes accepted since the last commit, and never a file (see file_commit.h). A long stretch without any
// Reg* call (a search of one value that takes seconds) defers the commit to the next call.
#ifndef HIVEHOUND_PLATFORM_POSIX_COMMIT_COMMIT_POLICY_H
#define HIVEHOUND_PLATFORM_POSIX_COMMIT_COMMIT_POLICY_H

class RegistrySource;

// `source` has accepted a change that is not in its file yet. The source must stay alive until it has no
// pending changes, or until commit_policy_commit_all() has run after its last change.
void commit_policy_pending(RegistrySource *source);

// Commits when the oldest pending change is due, or a signal waits; then re-raises that signal.
void commit_policy_tick();

// Commits every pending change now, then raises a signal that waited for it. False when any change could
// not be committed (already reported and noted).
bool commit_policy_commit_all();

// True when a signal waits for the commit under way to end it; a commit that would wait for another run's
// lock gives up at once then (file_commit.h, invariant 3).
bool commit_policy_signal_waiting();

// How long a change may stay pending; tests change it. 1,000 ms unless set.
void commit_policy_set_interval_ms(long milliseconds);

#endif
