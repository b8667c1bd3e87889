// When pending changes are committed: after the interval (with no registry call meanwhile), on demand, at
// exit, and before a signal's own action, even while the run is blocked; that a signal with nothing pending
// acts at once; without a commit thread, at the first write once due and never in a read call; and how a
// commit settles its changes' tickets.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/registry_seam.h"
#include "platform/posix/tree/registry_source.h"
#include "platform/registry.h"

namespace {

// A source whose "file" is a count of commits, and optionally a pipe that hears of each. A failing one fails
// its last change by name, or (`names_failure` false) none by name.
class CountingSource : public RegistrySource {
public:
    explicit CountingSource(int report_fd = -1, bool fails = false, bool names_failure = false)
        : report_fd_(report_fd), fails_(fails), names_failure_(names_failure) {}
    const std::string &name() const override { return name_; }
    bool load(RegistryTree &) override { return true; }
    bool writable() const override { return true; }
    LONG write_value(const RegistryKey &, const std::string &, DWORD, const std::string &,
                     const RegistryValue *) override {
        pending_ = true;
        tickets.push_back(commit_policy_pending(this));
        return ERROR_SUCCESS;
    }
    bool commit_pending() override {
        pending_ = false;
        ++commits;
        if (report_fd_ >= 0 && write(report_fd_, "c", 1) != 1) return false;
        if (fails_ && names_failure_) commit_policy_change_failed(tickets.back(), ERROR_DISK_FULL);
        return !fails_;
    }
    bool has_pending() const override { return pending_; }

    std::atomic<int> commits{0};  // the commit thread counts them
    std::vector<uint64_t> tickets;

private:
    std::string name_ = "counting";
    std::atomic<bool> pending_{false};
    int report_fd_;
    bool fails_, names_failure_;
};

void accept_one(CountingSource &source) {
    RegistryKey key;
    source.write_value(key, "v", REG_SZ, std::string("x\0", 2), nullptr);
}

TEST(CommitPolicy, PendingChangesAreCommittedOnTheirOwnOnceDueOrWhenAsked) {
    CountingSource source;
    commit_policy_set_interval_ms(200);
    accept_one(source);
    usleep(100 * 1000);
    EXPECT_EQ(source.commits, 0) << "not due yet";
    accept_one(source);  // a later change does not move the deadline of the first
    usleep(200 * 1000);  // no registry call meanwhile: the commit comes all the same
    EXPECT_EQ(source.commits, 1);
    accept_one(source);
    EXPECT_TRUE(commit_policy_commit_all());
    EXPECT_EQ(source.commits, 2);
    commit_policy_set_interval_ms(1000);
}

// In a child, which has no commit thread and starts none: the due change waits through a read call, and the
// write that comes next commits it before it goes on.
TEST(CommitPolicy, WithoutACommitThreadADueChangeIsCommittedAtTheNextWriteAndNotInAReadCall) {
    const pid_t child = fork();
    if (child == 0) {
        commit_policy_forgo_thread();
        registry_seam_reset();
        commit_policy_set_interval_ms(10);
        CountingSource *source = new CountingSource;
        accept_one(*source);
        usleep(50 * 1000);
        DWORD values = 0;
        if (RegQueryInfoKeyA(HKEY_CURRENT_USER, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            _exit(3);
        if (source->commits != 0) _exit(4);  // the read call committed
        RegSetValueExA(HKEY_CURRENT_USER, "v", 0, REG_SZ, reinterpret_cast<const BYTE *>("x"), 2);
        _exit(source->commits == 1 ? 0 : 5);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Blocks for ever in a write to a pipe that nobody reads, as a run does on a standard output nobody reads.
[[noreturn]] void block_in_write() {
    int unread[2];
    if (pipe(unread) != 0) _exit(5);
    const std::string block(1 << 16, 'x');
    for (;;) {
        if (write(unread[1], block.data(), block.size()) < 0 && errno != EINTR) _exit(6);
    }
}

// In a child: accepts a change (committed at once unless `pending`), says so with "a", then blocks in a
// write; reports commits with "c".
[[noreturn]] void run_child(int report, bool pending) {
    CountingSource *source = new CountingSource(report);
    commit_policy_set_interval_ms(60 * 1000);
    accept_one(*source);
    if (!pending) commit_policy_commit_all();
    if (write(report, "a", 1) != 1) _exit(4);
    block_in_write();
}

std::string drain(int fd) {
    std::string heard;
    char byte;
    while (read(fd, &byte, 1) == 1) heard += byte;
    return heard;
}

// Waits up to `seconds` for `child` to end; kills it (and says so in the result) when it has not.
int wait_briefly(pid_t child, int seconds) {
    int status = 0;
    for (int waited = 0; waited < seconds * 100; ++waited) {
        if (waitpid(child, &status, WNOHANG) == child) return status;
        usleep(10 * 1000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

TEST(CommitPolicy, ASignalCommitsThePendingChangesAndActsWhileTheRunIsBlockedInAWrite) {
    struct Case {
        int signal_number;
        bool pending;
        const char *heard;  // a: the change was accepted, c: a commit
    };
    const Case CASES[] = {
        {SIGTERM, true, "ac"}, {SIGINT, true, "ac"}, {SIGHUP, true, "ac"},
        {SIGTERM, false, "ca"},  // committed before the signal: it acts at once
    };
    for (const Case &test : CASES) {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            run_child(report[1], test.pending);
        }
        close(report[1]);
        char first;
        ASSERT_EQ(read(report[0], &first, 1), 1);
        usleep(50 * 1000);  // into its blocking write
        kill(child, test.signal_number);
        const int status = wait_briefly(child, 5);
        const std::string heard = first + drain(report[0]);
        close(report[0]);
        EXPECT_EQ(heard, test.heard) << strsignal(test.signal_number) << (test.pending ? " pending" : "");
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == test.signal_number)
            << strsignal(test.signal_number) << ": " << status;
    }
}

TEST(CommitPolicy, TheEndOfTheRunCommitsWhatIsPendingAndAFailedCommitMakesItsStatus1) {
    for (bool fails : {false, true}) {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            CountingSource *source = new CountingSource(report[1], fails);
            commit_policy_set_interval_ms(60 * 1000);
            accept_one(*source);
            exit(0);
        }
        close(report[1]);
        EXPECT_EQ(drain(report[0]), "c");
        close(report[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (fails ? 1 : 0)) << status;
    }
}

// In a child, since a failed commit fails the whole process's run: one commit of three sources, one that
// writes everything, one that fails one change by name, one that fails without naming any.
TEST(CommitPolicy, ACommitSettlesEveryTicketAndFailsOnlyTheChangesThatDidNotReachTheirFiles) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        commit_policy_set_interval_ms(60 * 1000);
        CountingSource *sources[] = {new CountingSource(-1), new CountingSource(-1, true, true),
                                     new CountingSource(-1, true, false)};
        for (CountingSource *source : sources) {
            accept_one(*source);
            accept_one(*source);
        }
        std::string heard = commit_policy_settled_ticket() < sources[0]->tickets.front() ? "unsettled " : "settled ";
        heard += commit_policy_commit_all() ? "all" : "some failed";
        for (CountingSource *source : sources) {
            for (uint64_t ticket : source->tickets) {
                heard += ticket <= commit_policy_settled_ticket() ? " " : " unsettled:";
                heard += std::to_string(commit_policy_change_status(ticket));
            }
        }
        if (write(report[1], heard.data(), heard.size()) != static_cast<ssize_t>(heard.size())) _exit(3);
        _exit(0);
    }
    close(report[1]);
    EXPECT_EQ(drain(report[0]), "unsettled some failed 0 0 0 112 29 29");
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
