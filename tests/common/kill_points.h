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
// A kill can also land inside a long write to a regular file, which then
// returns short: the file keeps only the first part of what was written.
// killInsideWrite reaches those states too, by letting a chosen write through
// with only some of its bytes before the kill.
//
// The same tracing can stop the work at a chosen call and let something else
// run there before the work goes on (interruptAtSystemCall), which reaches
// every moment at which another process may step in.
//
// The child is traced with ptrace (a process may always trace its own child).
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <optional>
#include <vector>

namespace kivo {

enum class KillOutcome { Killed, Finished };

// Which system calls stop a traced child.
enum class TracedCalls {
    All,
    // Only write(2), through a seccomp filter that hands those to the tracer:
    // a child that makes many other calls costs one stop per write instead
    // of two per call, which is most of the time of a test that reaches
    // a thousand places inside writes.
    Writes,
};

// In the traced child, before the work: only write(2) stops it. A failure
// ends the child with 126, which no work here exits with.
inline void stopOnlyAtWrites() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        _exit(126);
}

// Runs `work` in a traced child and lets it go from one system call entry
// (of `calls`) to the next until `stopHere` (which sees the child stopped
// there) says to stop; the child stays stopped there, before the call does
// anything. False when the work ended first.
inline bool traceUntil(TracedCalls calls, const std::function<void()>& work, pid_t& child,
                       const std::function<bool(pid_t)>& stopHere) {
    child = fork();
    if (child == 0) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        if (calls == TracedCalls::Writes) stopOnlyAtWrites();
        work();
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ptrace(PTRACE_SETOPTIONS, child, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | (calls == TracedCalls::Writes ? PTRACE_O_TRACESECCOMP : 0));
    bool inside = false;
    long pending = 0;
    for (;;) {
        ptrace(calls == TracedCalls::Writes ? PTRACE_CONT : PTRACE_SYSCALL, child, nullptr, pending);
        pending = 0;
        waitpid(child, &status, 0);
        if (WIFEXITED(status) || WIFSIGNALED(status)) return false;
        if (calls == TracedCalls::Writes) {
            if ((status >> 8) == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) {
                if (stopHere(child)) return true;
            } else {
                pending = WSTOPSIG(status);  // a signal of the child's own, passed on
            }
            continue;
        }
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pending = WSTOPSIG(status);
            continue;
        }
        if (!inside && stopHere(child)) return true;
        inside = !inside;
    }
}

inline bool traceUntilSystemCall(const std::function<void()>& work, pid_t& child,
                                 const std::function<bool(pid_t)>& stopHere) {
    return traceUntil(TracedCalls::All, work, child, stopHere);
}

// Up to the entry of the `point`-th system call (counting from 1); false when
// the work ended with fewer calls than that.
inline bool traceToSystemCall(long point, const std::function<void()>& work, pid_t& child) {
    long entered = 0;
    return traceUntilSystemCall(work, child, [&](pid_t) { return ++entered == point; });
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

// The byte counts of the work's writes, in order: the places of
// killInsideWrite. Writes are counted rather than all system calls, as the
// others vary from run to run with the state of the parent's heap (a
// buffer that comes from brk in one run may come from mmap in the next).
inline std::vector<unsigned long long> sizesOfWrites(const std::function<void()>& work) {
    std::vector<unsigned long long> sizes;
    pid_t child = 0;
    traceUntil(TracedCalls::Writes, work, child, [&](pid_t stopped) {
        user_regs_struct regs{};
        ptrace(PTRACE_GETREGS, stopped, nullptr, &regs);
        sizes.push_back(regs.rdx);
        return false;
    });
    return sizes;
}

// Killed inside the work's `write`-th write (counting from 1) once `keep` of
// its bytes have reached the file. False when the work ended first or that
// write was of no more bytes (the work took another path than the one
// surveyed).
inline bool killInsideWrite(long write, unsigned long long keep, const std::function<void()>& work) {
    pid_t child = 0;
    long writes = 0;
    user_regs_struct regs{};
    const bool reached = traceUntil(TracedCalls::Writes, work, child, [&](pid_t stopped) {
        if (++writes < write) return false;
        ptrace(PTRACE_GETREGS, stopped, nullptr, &regs);
        return true;
    });
    if (!reached) return false;
    const bool longer = regs.rdx > keep;
    if (longer) {
        regs.rdx = keep;
        ptrace(PTRACE_SETREGS, child, nullptr, &regs);
        // On to the call's exit: the shortened write has happened.
        int status = 0;
        ptrace(PTRACE_SYSCALL, child, nullptr, 0);
        waitpid(child, &status, 0);
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return longer;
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
