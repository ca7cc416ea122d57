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
// The child is traced with ptrace (a process may always trace its own child).
#pragma once

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace kivo {

enum class KillOutcome { Killed, Finished };

// Killed: the child was killed as it entered its `point`-th system call
// (counting from 1). Finished: it ended with fewer calls than that.
inline KillOutcome killAtSystemCall(long point, const std::function<void()>& work) {
    const pid_t child = fork();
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
        if (WIFEXITED(status) || WIFSIGNALED(status)) return KillOutcome::Finished;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pending = WSTOPSIG(status);  // a signal of the child's own, passed on
            continue;
        }
        if (!inside && ++entered == point) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return KillOutcome::Killed;
        }
        inside = !inside;
    }
}

}  // namespace kivo
