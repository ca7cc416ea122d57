// Kill points for crash-safety tests: runs a piece of work in a child process
// and kills it with SIGKILL as it enters a chosen system call, before the call
// does anything.
//
// A crash, a power cut or a SIGKILL can only stop a program between two
// system calls, and only system calls change files, so killing a write path
// before each of its calls in turn reaches every state it can leave on disk,
// in order, without waiting on the clock.
//
//   for (long point = 1; killAtSystemCall(point, [&] { save(); }) == KillOutcome::Killed; ++point)
//       checkWhatIsOnDisk();
//
// The same tracing can stop the work at a chosen call and let something else
// run there before the work goes on (interruptAtSystemCall), which reaches
// every moment at which another process may step in.
//
// The child is traced with ptrace (a process may always trace its own child).
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

namespace kivo {

enum class KillOutcome { Killed, Finished };

// Runs `work` in a traced child and lets it go up to the entry of its
// `point`-th system call (counting from 1), where the child stays stopped;
// false when it ended with fewer calls than that.
inline bool traceToSystemCall(long point, const std::function<void()>& work, pid_t& child) {
    child = fork();
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        work();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    long entered = 0;
    bool inside = false;
    long pending = 0;
    for (;;) {
        ptrace(PTRACE_SYSCALL, child, nullptr, pending);
        pending = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pending = WSTOPSIG(status);  // a signal of the child's own, passed on
            continue;
        }
        if (!inside && ++entered == point) return true;
        inside = !inside;
    }
}

// Killed: the child was killed as it entered its `point`-th system call
// (counting from 1). Finished: it ended with fewer calls than that.
inline KillOutcome killAtSystemCall(long point, const std::function<void()>& work) {
    pid_t child = 0;
    if (!traceToSystemCall(point, work, child)) return KillOutcome::Finished;
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return KillOutcome::Killed;
}

// Another process's turn in the middle of the work: `whileStopped` runs
// while the child is stopped as it enters its `point`-th system call, then
// the child goes on, untraced, to its end. The child's wait status, or none
// when it ended with fewer calls (and `whileStopped` did not run).
//
//   for (long point = 1; auto status = interruptAtSystemCall(point, save, [&] { alsoSave(); }); ++point)
//       EXPECT_EQ(*status, 0);
inline std::optional<int> interruptAtSystemCall(long point, const std::function<void()>& work,
                                                const std::function<void()>& whileStopped) {
    pid_t child = 0;
    if (!traceToSystemCall(point, work, child)) return std::nullopt;
    whileStopped();
    ptrace(PTRACE_DETACH, child, nullptr, 0);
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

}  // namespace kivo
