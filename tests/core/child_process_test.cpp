// Starting programs: what a waited-for child reports in each mode, that no
// descriptor of ours reaches a child, that a child which stops reading does
// not end this process, and how a detached program runs.
#include "core/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace kivo {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

// The descriptors the shell holds while it lists them: a leaked one shows as
// a number beyond 2. `; true` keeps the shell from becoming ls.
const Argv kListOwnDescriptors = {"/bin/sh", "-c", "ls /proc/$$/fd; true"};

ChildRun with(const std::function<void(ChildRun&)>& set) {
    ChildRun run;
    set(run);
    return run;
}

TEST(RunChild, ReportsEachModeAsAValue) {
    struct Case {
        const char* name;
        Argv argv;
        ChildRun run;
        std::optional<std::string> error;  // the start failed
        std::optional<int> status;
        bool killed = false;
        std::string output;
        bool cut = false;
    };
    const std::string many(200'000, 'a');
    const ChildRun piped = with([](ChildRun& r) { r.out = ChildStream::Pipe; });
    const ChildRun briefly = with([](ChildRun& r) { r.deadline = 100ms; });
    // Long enough for the shell to start and print on a busy machine, which
    // the case needs to have happened before the deadline.
    const ChildRun pipedForAWhile = with([](ChildRun& r) { r.out = ChildStream::Pipe, r.deadline = 5s; });
    const ChildRun pipedLong = with([](ChildRun& r) { r.out = ChildStream::Pipe, r.deadline = 60s; });
    const ChildRun cappedAt10 = with([](ChildRun& r) { r.out = ChildStream::Pipe, r.outputLimit = 10; });
    const ChildRun cappedAt3 = with([](ChildRun& r) { r.out = ChildStream::Pipe, r.outputLimit = 3; });
    // More than a pipe holds each way.
    const ChildRun fed =
        with([&](ChildRun& r) { r.in = r.out = ChildStream::Pipe, r.input = many, r.outputLimit = many.size(); });
    const ChildRun fedNothing = with([](ChildRun& r) { r.in = r.out = ChildStream::Pipe; });
    const ChildRun bothPiped = with([](ChildRun& r) { r.out = r.err = ChildStream::Pipe; });
    const ChildRun ownSession = with([](ChildRun& r) { r.newSession = true; });
    const Case cases[] = {
        {"exit status", {"/bin/sh", "-c", "exit 3"}, {}, {}, 3, false, "", false},
        {"looked up through PATH", {"sh", "-c", "exit 0"}, {}, {}, 0, false, "", false},
        {"arguments reach it as they are, no shell between",
         {"/bin/sh", "-c", "printf '%s|' \"$@\"", "sh", "a b", "$(x)", ";", "*"}, piped, {}, 0, false,
         "a b|$(x)|;|*|", false},
        {"ended by a signal", {"/bin/sh", "-c", "kill -KILL $$"}, {}, {}, std::nullopt, false, "", false},
        {"deadline exceeded: killed and reported", {"sleep", "60"}, briefly, {}, std::nullopt, true, "", false},
        {"deadline exceeded with its output open: what it printed counts",
         {"/bin/sh", "-c", "echo early; exec sleep 60"}, pipedForAWhile, {}, std::nullopt, true, "early\n", false},
        {"done before the deadline", {"/bin/sh", "-c", "echo in time"}, pipedLong, {}, 0, false, "in time\n", false},
        {"missing program", {"kivo-no-such-program-anywhere"}, {}, "No such file or directory", {}, false, "", false},
        {"missing path", {"/nonexistent/kivo-program"}, {}, "No such file or directory", {}, false, "", false},
        {"not a program", {"/etc/passwd"}, {}, "Permission denied", {}, false, "", false},
        {"empty argument vector", {}, {}, "Invalid argument", {}, false, "", false},
        {"standard output read to its end, kept up to the limit",
         {"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' a; exit 4"}, cappedAt10, {}, 4, false, "aaaaaaaaaa",
         true},
        {"output exactly at the limit is whole", {"printf", "abc"}, cappedAt3, {}, 0, false, "abc", false},
        {"standard input fed and closed", {"cat"}, fed, {}, 0, false, many, false},
        {"empty input: closed at once", {"cat"}, fedNothing, {}, 0, false, "", false},
        {"standard error piped is drained and dropped",
         {"/bin/sh", "-c", "head -c 200000 /dev/zero >&2; echo done"}, bothPiped, {}, 0, false, "done\n", false},
        {"own session", {"/bin/sh", "-c", "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ]"}, ownSession, {}, 0, false, "",
         false},
        {"our session by default", {"/bin/sh", "-c", "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" != $$ ]"}, {}, {}, 0, false,
         "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = runChild(c.argv, c.run);
        if (c.error) {
            ASSERT_FALSE(ran);
            EXPECT_EQ(ran.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->status, c.status);
        EXPECT_EQ(ran->killedAtDeadline, c.killed);
        EXPECT_TRUE(ran->output == c.output) << ran->output.substr(0, 100);
        EXPECT_EQ(ran->outputCut, c.cut);
    }
}

TEST(RunChild, NullStreamsAreTheNullDevice) {
    auto ran = runChild({"/bin/sh", "-c", "readlink /proc/$$/fd/0 /proc/$$/fd/2"},
                        with([](ChildRun& r) { r.out = ChildStream::Pipe; }));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->output, "/dev/null\n/dev/null\n");
}

TEST(RunChild, NoDescriptorOfOursReachesTheChild) {
    // Opened without O_CLOEXEC, as a library or another thread may do.
    const UniqueFd leaky(open("/dev/null", O_RDONLY));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    ASSERT_GT(leaky.get(), 2);
    for (const ChildStream in : {ChildStream::Null, ChildStream::Pipe, ChildStream::Inherit}) {
        auto ran = runChild(kListOwnDescriptors, with([in](ChildRun& r) {
                                r.in = in, r.out = r.err = ChildStream::Pipe, r.input = "x";
                            }));
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(ran->output, "0\n1\n2\n") << static_cast<int>(in);
    }
}

bool sigpipeHeldOrPending() {
    sigset_t mask, pending;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigpending(&pending);
    return sigismember(&mask, SIGPIPE) || sigismember(&pending, SIGPIPE);
}

TEST(RunChild, AChildThatClosesItsInputEarlyDoesNotEndThisProcess) {
    ASSERT_FALSE(sigpipeHeldOrPending());
    // Far more than a pipe holds, so writing goes on after the child is gone.
    const std::string input(4 << 20, 'x');
    for (const Argv& argv : {Argv{"true"}, Argv{"/bin/sh", "-c", "exec 0<&-; sleep 0.05"}}) {
        auto ran = runChild(argv, with([&](ChildRun& r) { r.in = ChildStream::Pipe, r.input = input; }));
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error(), "Broken pipe");
    }
    // Alive, and the thread's signal mask as it was, nothing left pending.
    EXPECT_FALSE(sigpipeHeldOrPending());
}

// Runs `start` with this process's standard output going into a pipe, and
// returns what arrives there until every writer has closed it: the detached
// program's own end is the last one, so its exit ends the read.
std::string outputOfDetached(const Argv& argv, const DetachedStart& how, Status& started) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    fflush(stdout);
    const UniqueFd saved(dup(1));
    dup2(fds[1], 1);
    close(fds[1]);
    started = startDetached(argv, how);
    dup2(saved.get(), 1);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    close(fds[0]);
    return text;
}

TEST(StartDetached, RunsOnItsOwnWithTheStreamsAskedFor) {
    // pid, parent and session of the shell, then its descriptors.
    const Argv report = {"/bin/sh", "-c", "cut -d' ' -f1,4,6 /proc/$$/stat; ls /proc/$$/fd; true"};
    {
        SCOPED_TRACE("inherited streams, our session (a restart)");
        Status started;
        const std::string text = outputOfDetached(report, {ChildStream::Inherit, false}, started);
        ASSERT_TRUE(started) << started.error();
        std::istringstream lines(text);
        long pid = 0, parent = 0, session = 0;
        lines >> pid >> parent >> session;
        EXPECT_NE(parent, static_cast<long>(getpid())) << "not our child";
        EXPECT_EQ(session, static_cast<long>(getsid(0)));
        std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
        EXPECT_EQ(rest, "\n0\n1\n2\n") << "only the standard streams";
    }
    {
        SCOPED_TRACE("null streams: nothing of it reaches ours");
        Status started;
        EXPECT_EQ(outputOfDetached(report, {}, started), "");
        EXPECT_TRUE(started) << started.error();
    }
}

TEST(StartDetached, AFailedStartIsTheOperatingSystemsMessage) {
    struct Case {
        Argv argv;
        DetachedStart how;
        std::string error;
    };
    const Case cases[] = {
        {{"kivo-no-such-program-anywhere"}, {}, "No such file or directory"},
        {{"/etc/passwd"}, {}, "Permission denied"},
        {{}, {}, "Invalid argument"},
        {{"true"}, {ChildStream::Pipe, true}, "Invalid argument"},
    };
    for (const auto& c : cases) {
        const Status started = startDetached(c.argv, c.how);
        ASSERT_FALSE(started) << (c.argv.empty() ? "" : c.argv[0]);
        EXPECT_EQ(started.error(), c.error);
    }
}

}  // namespace
}  // namespace kivo
