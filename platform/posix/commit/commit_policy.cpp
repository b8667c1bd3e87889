// The commit policy of commit_policy.h: a list of sources with pending changes, the deadline of the oldest,
// the signal that waits, and the exit hook.
//
// State is process-wide and single-threaded, as the Reg* calls are; the signal handler touches only the
// two sig_atomic_t flags. The handlers and the exit hook are installed with the first pending change, so a
// run that never writes behaves exactly as if this module were not there.
#include "platform/posix/commit/commit_policy.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/posix/tree/registry_source.h"

namespace {

const int COMMIT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t changes_pending = 0;
volatile sig_atomic_t waiting_signal = 0;

struct PolicyState {
    std::vector<RegistrySource *> sources;  // with pending changes, in the order of their first change
    long long deadline_ms = 0;              // when the oldest pending change is due
    long interval_ms = 1000;
    bool installed = false;
    bool committing = false;
    bool any_failed = false;  // a commit of this run lost a change
};

PolicyState &policy() {
    static PolicyState *state = new PolicyState;  // never destroyed: the exit hook still needs it
    return *state;
}

long long now_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void on_commit_signal(int signal_number) {
    if (changes_pending) {
        if (!waiting_signal) waiting_signal = signal_number;
        return;
    }
    // Nothing to lose: the signal's own action, now. It is blocked while this handler runs, so raise()
    // delivers it as soon as the handler returns.
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void commit_at_exit() {
    if (changes_pending) commit_policy_commit_all();
    if (policy().any_failed) {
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

void raise_waiting_signal() {
    const int signal_number = waiting_signal;
    if (!signal_number) return;
    waiting_signal = 0;
    signal(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
}

}  // namespace

void commit_policy_pending(RegistrySource *source) {
    PolicyState &state = policy();
    install_once(state);
    if (std::find(state.sources.begin(), state.sources.end(), source) == state.sources.end())
        state.sources.push_back(source);
    if (!changes_pending) state.deadline_ms = now_ms() + state.interval_ms;
    changes_pending = 1;
}

void commit_policy_tick() {
    if (!changes_pending) return;
    PolicyState &state = policy();
    if (state.committing) return;
    if (waiting_signal || now_ms() >= state.deadline_ms) commit_policy_commit_all();
}

bool commit_policy_commit_all() {
    PolicyState &state = policy();
    if (state.committing) return true;
    state.committing = true;
    bool all = true;
    // A source may accept no change while it commits, so the list does not grow under the loop.
    for (RegistrySource *source : state.sources) {
        if (source->has_pending() && !source->commit_pending()) all = false;
    }
    state.sources.clear();
    if (!all) state.any_failed = true;
    changes_pending = 0;
    state.committing = false;
    raise_waiting_signal();
    return all;
}

bool commit_policy_signal_waiting() { return waiting_signal != 0; }

void commit_policy_set_interval_ms(long milliseconds) { policy().interval_ms = milliseconds; }
