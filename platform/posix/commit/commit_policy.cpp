// The commit policy of commit_policy.h: a list of sources with pending changes, the tickets of their changes,
// the deadline of the oldest, the signal that waits, the commit thread and the registry lock, and the exit
// hook.
//
// The commit thread sleeps in poll(2) on a pipe of its own until the deadline, or until it is woken through
// the pipe: by a new batch's first change (which sets a deadline) and by the signal handler. write(2) is
// async-signal-safe, and the handler touches nothing else but lock-free atomics, so the signal may come at
// any moment in any thread. Everything else here is guarded by the registry lock once the thread runs, and
// belongs to the one calling thread before. The handlers, the exit hook and the thread all come with the
// first pending change, so a run that never writes behaves exactly as if this module were not there.
//
// A fork (tests fork runs of their own) keeps the lock consistent: it is taken around the fork, and the
// child, which has no commit thread, starts one of its own at its first pending change.
#include "platform/posix/commit/commit_policy.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/posix/registry_seam.h"
#include "platform/posix/tree/registry_source.h"

namespace {

const int COMMIT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// What the signal handler reads and writes.
std::atomic<int> changes_pending{0};
std::atomic<int> waiting_signal{0};
std::atomic<int> wake_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free atomics");

std::atomic<uint64_t> settled_ticket{0};

// Set while the commit thread waits for the registry lock: the calls, which take and give it back many times
// a millisecond, then let the thread have it first, or it would wait for a gap between two of them.
std::atomic<int> thread_waits_for_lock{0};

// A walk that reads in threads while another thread writes: each reader thread has a flag of its own, set
// for the duration of each of its calls, on a line of its own so that readers never share one. A writer (the
// thread that writes, or the commit thread) sets `writer_inside` and waits until no reader's flag is set; a
// reader that finds `writer_inside` set takes its flag back and waits until the writer is done. The
// readers' calls are short: a writer waits for them by yielding; a writer may hold the registry for a
// commit's length, so a reader yields a while and then sleeps on a condition.
struct alignas(64) ReaderLock {
    std::atomic<int> inside{0};
};
std::atomic<int> writer_inside{0};
std::atomic<int> readers_asleep{0};
std::mutex writer_done_lock;
std::condition_variable writer_done;
// How often a reader yields, waiting for a writer, before it sleeps: most writes take microseconds.
constexpr int READER_YIELDS = 64;

struct BatchTicket {
    RegistrySource *source;
    uint64_t ticket;
};

struct PolicyState {
    std::vector<RegistrySource *> sources;  // with pending changes, in the order of their first change
    std::vector<BatchTicket> batch;         // the pending changes' tickets, in acceptance order
    std::unordered_map<uint64_t, LONG> failures;  // of settled tickets whose changes failed
    uint64_t next_ticket = 1;
    uint64_t last_ticket = 0;  // see commit_policy_last_ticket
    long long batch_begin_ms = 0;  // when the oldest pending change was accepted
    long long deadline_ms = 0;     // when the commit of the pending changes begins
    std::unordered_map<const RegistrySource *, long long> commit_ms;  // how long each one's last commit took
    long interval_ms = 1000;
    bool installed = false;
    bool committing = false;
    bool any_failed = false;  // a commit of this run lost a change

    std::mutex lock;  // the registry lock; with the readers' flags below, a writer's (lock_as_writer)
    // The readers' flags while a walk reads in threads and this process writes (registry_shared_reads_begin),
    // the last one the writing thread's own, for its calls that only read; changed only by the writing
    // thread, under `lock`, while no reader runs.
    std::unique_ptr<ReaderLock[]> readers;
    unsigned reader_count = 0;
    std::atomic<unsigned> readers_taken{0};
    bool thread_running = false;
    bool stopping = false;
    pthread_t thread;
    int wake_read_fd = -1;
    bool fork_handlers = false;
    bool locked_for_fork = false;
    bool thread_forgone = false;  // see commit_policy_forgo_thread (registry_seam.h)

};

// The registry calls this thread is inside of, and whether the outermost took the lock. Per thread: a
// search may read the registry in threads, which never write and so never start the commit thread; only
// the thread that writes takes the lock.
struct ThreadCalls {
    int depth = 0;
    bool locked = false;
    ReaderLock *reader = nullptr;  // set on a reader thread of a walk that writes meanwhile
    ReaderLock *reading = nullptr;  // the writing thread's flag while its outermost call only reads
};
thread_local ThreadCalls calls;

PolicyState &policy() {
    static PolicyState *state = new PolicyState;  // never destroyed: the exit hook still needs it
    return *state;
}

long long now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The registry lock as a writer takes it: `lock`, then the readers' side, once no reader is inside a call.
// Readers wait for nothing else inside their calls.
void lock_as_writer(PolicyState &state) {
    state.lock.lock();
    if (state.reader_count == 0) return;
    writer_inside.store(1);
    for (unsigned i = 0; i < state.reader_count; i++)
        while (state.readers[i].inside.load()) sched_yield();
}

void unlock_as_writer(PolicyState &state) {
    if (state.reader_count > 0) {
        writer_inside.store(0);
        if (readers_asleep.load()) {  // a reader counted itself under the lock before it looked
            { std::lock_guard<std::mutex> hold(writer_done_lock); }
            writer_done.notify_all();
        }
    }
    state.lock.unlock();
}

void enter_as_reader(ReaderLock *reader) {
    for (int yields = 0;; yields++) {
        reader->inside.store(1);
        if (!writer_inside.load()) return;
        reader->inside.store(0);
        if (yields < READER_YIELDS) {
            sched_yield();
            continue;
        }
        std::unique_lock<std::mutex> hold(writer_done_lock);
        readers_asleep++;
        writer_done.wait(hold, [] { return !writer_inside.load(); });
        readers_asleep--;
    }
}

void wake_commit_thread() {
    const int fd = wake_write_fd.load();
    if (fd < 0) return;
    const int saved = errno;
    const ssize_t ignored = write(fd, "w", 1);  // a full pipe wakes the thread as well
    (void)ignored;
    errno = saved;
}

void on_commit_signal(int signal_number) {
    if (changes_pending.load()) {
        int none = 0;
        waiting_signal.compare_exchange_strong(none, signal_number);
        wake_commit_thread();
        return;
    }
    // Nothing to lose: the signal's own action, now. It is blocked while this handler runs, so raise()
    // delivers it as soon as the handler returns.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void raise_waiting_signal() {
    const int signal_number = waiting_signal.exchange(0);
    if (!signal_number) return;
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
}

// A source that failed without naming a change has every change of this commit failed: none can be said
// to be in its file.
void fail_unnamed_changes(PolicyState &state, RegistrySource *source) {
    for (const BatchTicket &entry : state.batch) {
        if (entry.source == source && state.failures.count(entry.ticket)) return;
    }
    for (const BatchTicket &entry : state.batch) {
        if (entry.source == source) state.failures.emplace(entry.ticket, ERROR_WRITE_FAULT);
    }
}

// A first commit reads the file again, writes it anew and flushes it; on a common disk that goes at about
// this speed, and a source's later commits are timed.
const uint64_t FIRST_COMMIT_BYTES_PER_MS = 200 * 1024 * 1024 / 1000;

// The commit of the batch begins so that it ends about `interval_ms` after the batch's first change, but
// never sooner after it than the commit is expected to take, so that the search has at least as much time
// between the commits of large files as they take.
void set_deadline(PolicyState &state) {
    long long expected_ms = 0;
    for (const RegistrySource *source : state.sources) {
        const auto timed = state.commit_ms.find(source);
        expected_ms += timed != state.commit_ms.end()
                           ? timed->second
                           : static_cast<long long>(source->commit_size_bytes() / FIRST_COMMIT_BYTES_PER_MS);
    }
    state.deadline_ms = state.batch_begin_ms + std::max<long long>(expected_ms, state.interval_ms - expected_ms);
}

// Call with the registry lock held (or with no commit thread).
bool commit_all_locked(PolicyState &state) {
    if (state.committing) return true;
    state.committing = true;
    bool all = true;
    // A source may accept no change while it commits, so the list does not grow under the loop.
    for (RegistrySource *source : state.sources) {
        if (!source->has_pending()) continue;
        const long long began_ms = now_ms();
        const bool written = source->commit_pending();
        state.commit_ms[source] = now_ms() - began_ms;
        if (!written) {
            all = false;
            fail_unnamed_changes(state, source);
        }
    }
    state.sources.clear();
    state.batch.clear();
    settled_ticket.store(state.next_ticket - 1);
    if (!all) state.any_failed = true;
    changes_pending = 0;
    state.committing = false;
    raise_waiting_signal();
    return all;
}

// Without a commit thread: a waiting signal is acted on at any registry call (moment 4), a batch that is
// due only where `at_write` says the call is a write, before it changes anything (moment 2): a read call
// never commits for the deadline.
void tick_without_thread(PolicyState &state, bool at_write) {
    if (!changes_pending || state.committing || state.thread_running) return;
    if (waiting_signal || (at_write && now_ms() >= state.deadline_ms)) commit_all_locked(state);
}

void *commit_thread_main(void *) {
    PolicyState &state = policy();
    for (;;) {
        int wait_ms = -1;
        {
            thread_waits_for_lock = 1;
            lock_as_writer(state);
            thread_waits_for_lock = 0;
            struct Unlock {
                PolicyState &state;
                ~Unlock() { unlock_as_writer(state); }
            } unlock{state};
            if (state.stopping) return nullptr;
            if (waiting_signal) {
                commit_all_locked(state);  // and ends the process by the signal
            } else if (changes_pending) {
                const long long left = state.deadline_ms - now_ms();
                if (left <= 0) {
                    commit_all_locked(state);
                    continue;
                }
                wait_ms = static_cast<int>(left);
            }
        }
        pollfd wake = {state.wake_read_fd, POLLIN, 0};
        if (poll(&wake, 1, wait_ms) > 0) {
            char drained[64];
            while (read(state.wake_read_fd, drained, sizeof drained) > 0) {
            }
        }
    }
}

void before_fork() {
    PolicyState &state = policy();
    if (!state.thread_running || calls.locked) return;
    lock_as_writer(state);
    state.locked_for_fork = true;
}

void after_fork_in_parent() {
    PolicyState &state = policy();
    if (!state.locked_for_fork) return;
    state.locked_for_fork = false;
    unlock_as_writer(state);
}

void after_fork_in_child() {
    PolicyState &state = policy();
    if (state.locked_for_fork) {
        state.locked_for_fork = false;
        unlock_as_writer(state);
    }
    if (!state.thread_running) return;
    state.thread_running = false;  // the child has none
    close(state.wake_read_fd);
    close(wake_write_fd.exchange(-1));
    state.wake_read_fd = -1;
}

// Starts the commit thread from within a CommitPolicyCall, which from now on holds the registry lock until
// it ends. Without a thread (none can be had) the deadline is checked at each call instead.
void start_commit_thread(PolicyState &state) {
    if (state.thread_forgone) return;
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    if (!state.fork_handlers) {
        state.fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
        if (!state.fork_handlers) {
            close(wake[0]);
            close(wake[1]);
            return;
        }
    }
    if (!calls.locked) {
        lock_as_writer(state);
        calls.locked = true;
    }
    state.wake_read_fd = wake[0];
    wake_write_fd = wake[1];
    state.stopping = false;
    if (pthread_create(&state.thread, nullptr, commit_thread_main, nullptr) != 0) {
        wake_write_fd = -1;
        close(wake[0]);
        close(wake[1]);
        state.wake_read_fd = -1;
        return;
    }
    state.thread_running = true;
}

void stop_commit_thread(PolicyState &state) {
    if (!state.thread_running) return;
    wake_commit_thread();
    pthread_join(state.thread, nullptr);
    state.thread_running = false;
}

void commit_at_exit() {
    PolicyState &state = policy();
    bool inside_a_call = false;
    {
        CommitPolicyCall call;
        if (changes_pending) commit_all_locked(state);
        state.stopping = true;
        inside_a_call = calls.depth > 1;
    }
    // exit() from within a registry call keeps the lock, which the thread would wait for for ever.
    if (!inside_a_call) stop_commit_thread(state);
    if (state.any_failed) {
        // main has returned its status already; a change that is not in its file must still show in it.
        fflush(nullptr);
        _exit(1);
    }
}

void install_once(PolicyState &state) {
    if (state.installed) return;
    state.installed = true;
    for (int signal_number : COMMIT_SIGNALS) {
        struct sigaction current;
        if (sigaction(signal_number, nullptr, &current) != 0) continue;
        if (current.sa_handler == SIG_IGN) continue;  // nohup and the like: it stays ignored
        if (current.sa_handler != SIG_DFL) continue;  // someone else's handler: left alone
        struct sigaction action = {};
        action.sa_handler = on_commit_signal;
        sigemptyset(&action.sa_mask);
        for (int other : COMMIT_SIGNALS) sigaddset(&action.sa_mask, other);
        action.sa_flags = SA_RESTART;
        sigaction(signal_number, &action, nullptr);
    }
    atexit(commit_at_exit);
}

}  // namespace

CommitPolicyCall::CommitPolicyCall(CommitPolicyCallKind kind) {
    PolicyState &state = policy();
    if (calls.depth++ > 0) return;
    if (calls.reader) {  // it only reads, and the writer is another thread
        enter_as_reader(calls.reader);
        return;
    }
    if (kind == CALL_READS_ONLY && state.reader_count > 0) {  // the writing thread reads beside the readers
        calls.reading = &state.readers[state.reader_count - 1];
        enter_as_reader(calls.reading);
        return;
    }
    if (state.thread_running || state.reader_count > 0) {
        while (thread_waits_for_lock.load()) sched_yield();
        lock_as_writer(state);
        calls.locked = true;
        return;
    }
    tick_without_thread(state, false);
}

CommitPolicyCall::~CommitPolicyCall() {
    PolicyState &state = policy();
    if (--calls.depth > 0) return;
    if (calls.reader) {
        calls.reader->inside.store(0);
        return;
    }
    if (calls.reading) {
        calls.reading->inside.store(0);
        calls.reading = nullptr;
        return;
    }
    if (!calls.locked) return;
    calls.locked = false;
    unlock_as_writer(state);
}

void registry_shared_reads_begin(unsigned readers) {
    PolicyState &state = policy();
    std::lock_guard<std::mutex> hold(state.lock);  // the commit thread reads the list under it
    state.readers.reset(new ReaderLock[readers + 1]);
    state.reader_count = readers + 1;
    state.readers_taken = 0;
}

void registry_shared_reads_end() {
    PolicyState &state = policy();
    std::lock_guard<std::mutex> hold(state.lock);
    state.reader_count = 0;
    state.readers.reset();
}

void registry_reader_thread(int reads) {
    PolicyState &state = policy();
    if (!reads) {
        calls.reader = nullptr;
        return;
    }
    const unsigned index = state.readers_taken.fetch_add(1);
    calls.reader = index + 1 < state.reader_count ? &state.readers[index] : nullptr;
}

uint64_t commit_policy_pending(RegistrySource *source) {
    CommitPolicyCall call;
    PolicyState &state = policy();
    install_once(state);
    const bool joins = std::find(state.sources.begin(), state.sources.end(), source) == state.sources.end();
    if (joins) state.sources.push_back(source);
    const uint64_t ticket = state.next_ticket++;
    state.batch.push_back(BatchTicket{source, ticket});
    state.last_ticket = ticket;
    if (!changes_pending) {
        state.batch_begin_ms = now_ms();
        set_deadline(state);
        changes_pending = 1;
        if (state.thread_running)
            wake_commit_thread();
        else
            start_commit_thread(state);
    } else if (joins) {
        set_deadline(state);  // its commit comes too: the batch's may have to begin sooner
        wake_commit_thread();
    }
    return ticket;
}

void commit_policy_change_failed(uint64_t ticket, LONG status) { policy().failures.emplace(ticket, status); }

void commit_policy_forget_last_ticket() { policy().last_ticket = 0; }

void commit_policy_commit_if_due() {
    CommitPolicyCall call;
    tick_without_thread(policy(), true);
}

uint64_t commit_policy_last_ticket() { return policy().last_ticket; }

uint64_t commit_policy_settled_ticket() { return settled_ticket.load(); }

LONG commit_policy_change_status(uint64_t ticket) {
    CommitPolicyCall call;
    const PolicyState &state = policy();
    const auto found = state.failures.find(ticket);
    return found == state.failures.end() ? ERROR_SUCCESS : found->second;
}

bool commit_policy_commit_all() {
    CommitPolicyCall call;
    return commit_all_locked(policy());
}

bool commit_policy_signal_waiting() { return waiting_signal != 0; }

void commit_policy_set_interval_ms(long milliseconds) { policy().interval_ms = milliseconds; }

void commit_policy_forgo_thread() { policy().thread_forgone = true; }
