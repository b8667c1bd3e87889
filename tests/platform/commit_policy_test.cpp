// When pending changes are committed: after the interval, on demand, at exit, and before a signal's own
// action; and that a signal with nothing pending acts at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/posix/commit/commit_policy.h"
#include "platform/posix/tree/registry_source.h"

namespace {

// A source whose "file" is a count of commits, and optionally a pipe that hears of each.
class CountingSource : public RegistrySource {
public:
    explicit CountingSource(int report_fd = -1, bool fails = false) : report_fd_(report_fd), fails_(fails) {}
    const std::string &name() const override { return name_; }
    bool load(RegistryTree &) override { return true; }
    bool writable() const override { return true; }
    LONG write_value(const RegistryKey &, const std::string &, DWORD, const std::string &,
                     const RegistryValue *) override {
        pending_ = true;
        commit_policy_pending(this);
        return ERROR_SUCCESS;
    }
    bool commit_pending() override {
        pending_ = false;
        ++commits;
        if (report_fd_ >= 0 && write(report_fd_, "c", 1) != 1) return false;
        return !fails_;
    }
    bool has_pending() const override { return pending_; }

    int commits = 0;

private:
    std::string name_ = "counting";
    bool pending_ = false;
    int report_fd_;
    bool fails_;
};

void accept_one(CountingSource &source) {
    RegistryKey key;
    source.write_value(key, "v", REG_SZ, std::string("x\0", 2), nullptr);
}

TEST(CommitPolicy, PendingChangesAreCommittedOnceTheyAreDueOrWhenAsked) {
    CountingSource source;
    commit_policy_set_interval_ms(200);
    accept_one(source);
    commit_policy_tick();
    EXPECT_EQ(source.commits, 0) << "not due yet";
    usleep(250 * 1000);
    accept_one(source);  // a later change does not move the deadline of the first
    commit_policy_tick();
    EXPECT_EQ(source.commits, 1);
    commit_policy_tick();
    EXPECT_EQ(source.commits, 1) << "nothing pending";
    accept_one(source);
    EXPECT_TRUE(commit_policy_commit_all());
    EXPECT_EQ(source.commits, 2);
    commit_policy_set_interval_ms(1000);
}

// In a child: accepts a change, then meets `signal_number` (with or without the change still pending),
// then makes one more policy check; reports commits on `report`.
[[noreturn]] void run_child(int report, int signal_number, bool pending_at_signal) {
    CountingSource *source = new CountingSource(report);
    commit_policy_set_interval_ms(60 * 1000);
    accept_one(*source);
    if (!pending_at_signal) commit_policy_commit_all();
    raise(signal_number);
    if (write(report, "s", 1) != 1) _exit(4);  // the signal waited
    commit_policy_tick();
    _exit(0);
}

std::string drain(int fd) {
    std::string heard;
    char byte;
    while (read(fd, &byte, 1) == 1) heard += byte;
    return heard;
}

TEST(CommitPolicy, ASignalWaitsForThePendingChangesAndThenActsAsItWould) {
    struct Case {
        int signal_number;
        bool pending;
        const char *heard;  // c: a commit, s: the code after the signal ran
    };
    const Case CASES[] = {
        {SIGTERM, true, "sc"}, {SIGINT, true, "sc"}, {SIGHUP, true, "sc"},
        {SIGTERM, false, "c"},  // committed before the signal: it acts at once
    };
    for (const Case &test : CASES) {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            run_child(report[1], test.signal_number, test.pending);
        }
        close(report[1]);
        const std::string heard = drain(report[0]);
        close(report[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(heard, test.heard) << strsignal(test.signal_number) << (test.pending ? " pending" : "");
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == test.signal_number) << status;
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

}  // namespace
