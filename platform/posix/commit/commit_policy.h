// When accepted changes are written to their files: the one commit policy of every storage format.
//
// A source that keeps the changes RegSetValueExA accepted in memory (RegistrySource::has_pending) tells the
// policy with commit_policy_pending() each time it accepts one, and gets the change's ticket; the policy has
// it write them (RegistrySource::commit_pending) at these moments, whichever comes first:
//  1. before the program waits for the user: the search calls RegFlushKey before it reads an answer, and
//     whenever the output it holds back behind uncommitted changes grows large;
//  2. once the oldest uncommitted change is about a second old: the commit thread, started with the first
//     pending change, wakes and commits while the search goes on, or while it is blocked (on a standard
//     output that nobody reads, say). It begins early enough for the commit to end by then, as long as the
//     sources' last commits took (before its first, a source's size at 200 MB/s), but no sooner than half
//     a second after that change;
//  3. at the end of the run (atexit). A change that could not be committed, then or earlier in the run,
//     makes the exit status 1 whatever main returned;
//  4. on SIGINT, SIGTERM and SIGHUP: while changes are pending the handler only records the signal and
//     wakes the commit thread, which commits and then raises the signal again with its default action,
//     wherever the main thread is (a commit that finds another run holding the file's lock writes nothing then,
//     file_commit.h). With nothing pending the signal takes its default action at once. A
//     signal that was ignored when the first change came stays ignored.
//
// Tickets: every accepted change gets the next number of one sequence. A source reports each change it could
// not write with commit_policy_change_failed(); once a commit of every source is over, every ticket issued
// before it is settled (registry_settled_ticket), and registry_change_status says how each one ended. A
// source whose commit fails without naming any change has all of that commit's changes failed.
//
// Locking: the registry layer's state belongs to one thread at a time. Every Reg* call holds a
// CommitPolicyCall for its duration; once the commit thread runs, that takes the registry lock, which the
// thread takes to commit. Before the first pending change there is no thread and no lock is taken, so a run
// that never writes costs what it did without this module. The calls that write must all come from one
// thread; calls that only read may come from several at once while nothing is written (a walk in threads
// that only searches). A walk in threads that writes meanwhile (replace mode) names its reader threads
// (registry_shared_reads_begin, registry_reader_thread): each reader marks a flag of its own for each call,
// so readers never wait for one another, and every other call, on the writing thread or the commit thread,
// takes the registry lock as a writer, which also waits until no reader is inside a call and keeps new
// ones out until it is done; the writing thread's own calls that only read (CALL_READS_ONLY) run beside the
// readers, as one of them. Between calls a reader holds nothing.
//
// What this promises: a change that RegSetValueExA accepted is in its file within about a second, or
// before the next prompt, whichever is sooner, unless the commit finds a conflict or a failure, which is
// reported on standard error, counts in registry_failed() and settles its ticket as failed. A SIGKILL or a
// power cut loses at most the changes accepted since the last commit, and never a file (see file_commit.h).
// Should no thread be had, the policy falls back to checking the deadline at each RegSetValueExA, before the
// change is handed to its source, and a waiting signal at each Reg* call. Read calls never commit but for a
// signal.
#ifndef HIVEHOUND_PLATFORM_POSIX_COMMIT_COMMIT_POLICY_H
#define HIVEHOUND_PLATFORM_POSIX_COMMIT_COMMIT_POLICY_H

#include <cstdint>

#include "platform/registry.h"

class RegistrySource;

// What a registry call may do: a call that only reads may run beside the readers of a walk that writes
// meanwhile, also on the writing thread.
enum CommitPolicyCallKind { CALL_MAY_WRITE, CALL_READS_ONLY };

// Held for the duration of each registry call (see Locking above). Calls nest; only the outermost locks.
class CommitPolicyCall {
public:
    explicit CommitPolicyCall(CommitPolicyCallKind kind = CALL_MAY_WRITE);
    ~CommitPolicyCall();
    CommitPolicyCall(const CommitPolicyCall &) = delete;
    CommitPolicyCall &operator=(const CommitPolicyCall &) = delete;
};

// `source` has accepted a change that is not in its file yet; returns the change's ticket, which the source
// keeps with the change to name it to commit_policy_change_failed(). The source must stay alive until it has
// no pending changes, or until commit_policy_commit_all() has run after its last change.
uint64_t commit_policy_pending(RegistrySource *source);

// Called by a source, while it commits, for each accepted change that did not reach its file; `status` is
// what registry_change_status will give for it. A ticket's first failure is the one kept.
void commit_policy_change_failed(uint64_t ticket, LONG status);

// RegSetValueExA calls this before it hands a change to its source, so that registry_change_ticket() tells
// of this change alone: 0 unless the source issues a ticket for it.
void commit_policy_forget_last_ticket();

// RegSetValueExA calls this before it hands a change to its source: without a commit thread, the pending
// changes are committed here once they are due. With the thread it does nothing.
void commit_policy_commit_if_due();

// The ticket of the last change accepted since commit_policy_forget_last_ticket(), or 0.
uint64_t commit_policy_last_ticket();

// Every ticket up to this one is settled; may be asked from any thread, without a CommitPolicyCall.
uint64_t commit_policy_settled_ticket();

// ERROR_SUCCESS, or the failure a settled ticket's change met.
LONG commit_policy_change_status(uint64_t ticket);

// Commits every pending change now, then raises a signal that waited for it. False when any change could
// not be committed (already reported and noted).
bool commit_policy_commit_all();

// True when a signal waits for the commit under way to end it; a commit that would wait for another run's
// lock gives up at once then (file_commit.h, invariant 3).
bool commit_policy_signal_waiting();

#endif
