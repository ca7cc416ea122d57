#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/file_io.h"
#include "common/unique_fd.h"

extern char** environ;

namespace kivo {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> argvOf(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& part : argv) args.push_back(const_cast<char*>(part.c_str()));
    args.push_back(nullptr);
    return args;
}

// What posix_spawn does in the child before exec, all of it decided before
// the child exists: a forked intermediate process can then start the
// program without allocating anything.
class SpawnSetup {
public:
    explicit SpawnSetup(bool newSession) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        check(posix_spawnattr_setsigmask(&attributes_, &none));
        check(posix_spawnattr_setsigdefault(&attributes_, &all));
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        if (newSession) flags |= POSIX_SPAWN_SETSID;
        check(posix_spawnattr_setflags(&attributes_, flags));
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }

    void nullDevice(int target) {
        check(posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0));
    }
    void pipeEnd(int fd, int target) { check(posix_spawn_file_actions_adddup2(&actions_, fd, target)); }

    // The last step before exec, after the standard streams are in place:
    // every descriptor above them is closed in the child, whether or not it
    // was opened with O_CLOEXEC (another thread's pipe2 or a library's
    // socket may not be).
    void closeTheRest() { check(posix_spawn_file_actions_addclosefrom_np(&actions_, 3)); }

    // Starts argv; the error number of a failed start (0: it runs). Makes
    // no allocation of its own.
    int spawn(pid_t& pid, const std::vector<char*>& args) {
        if (failed_) return failed_;
        return posix_spawnp(&pid, args[0], &actions_, &attributes_, args.data(), environ);
    }

private:
    void check(int error) {
        if (error && !failed_) failed_ = error;
    }

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    int failed_ = 0;
};

// A write to a pipe whose reader has gone raises SIGPIPE, which would end
// the process. While this lives the calling thread holds the signal back;
// the write fails with EPIPE instead, and a signal that came is taken
// before the thread's mask is restored.
class SigpipeHeldBack {
public:
    SigpipeHeldBack() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    SigpipeHeldBack(const SigpipeHeldBack&) = delete;
    SigpipeHeldBack& operator=(const SigpipeHeldBack&) = delete;
    ~SigpipeHeldBack() {
        if (sigismember(&previous_, SIGPIPE)) return;  // held back already: not ours to take
        const timespec now{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &now) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }

private:
    sigset_t pipe_;
    sigset_t previous_;
};

struct Pipe {
    UniqueFd read, write;
};

Result<Pipe> makePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return systemError(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A descriptor that becomes readable when the child has ended (Linux 5.3);
// none on older kernels, which then wait with waitpid alone.
UniqueFd exitDescriptor(pid_t pid) { return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))); }

void reap(pid_t pid, int& status) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool reaped(pid_t pid, int& status) {
    for (;;) {
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got < 0 && errno == EINTR) continue;
        return got != 0;  // an error (it is gone) ends the wait too
    }
}

}  // namespace

Result<ChildExit> runChild(const std::vector<std::string>& argv, const ChildRun& run) {
    if (argv.empty()) return systemError(EINVAL);
    const std::vector<char*> args = argvOf(argv);
    // A flag and a time point rather than an optional time point: GCC 12
    // takes the optional's read for an uninitialised one.
    const bool hasDeadline = run.deadline.has_value();
    const Clock::time_point deadline = hasDeadline ? Clock::now() + *run.deadline : Clock::time_point{};

    SpawnSetup setup(run.newSession);
    UniqueFd input, output, errors;  // our ends
    const std::pair<ChildStream, int> streams[] = {{run.in, 0}, {run.out, 1}, {run.err, 2}};
    std::array<UniqueFd, 3> childEnds;
    for (const auto& [stream, target] : streams) {
        if (stream == ChildStream::Null) setup.nullDevice(target);
        if (stream != ChildStream::Pipe) continue;
        auto made = makePipe();
        if (!made) return std::move(made).takeError();
        UniqueFd& ours = target == 0 ? input : target == 1 ? output : errors;
        ours = std::move(target == 0 ? made->write : made->read);
        childEnds[target] = std::move(target == 0 ? made->read : made->write);
        setup.pipeEnd(childEnds[target].get(), target);
    }
    setup.closeTheRest();
    std::optional<SigpipeHeldBack> sigpipe;
    if (input.get() >= 0) sigpipe.emplace();

    pid_t pid = 0;
    if (const int error = setup.spawn(pid, args)) return systemError(error);
    for (auto& end : childEnds) end = UniqueFd();

    ChildExit exit;
    Status wrote;
    std::size_t inputAt = 0;
    if (input.get() >= 0) {
        if (run.input.empty()) input = UniqueFd();
        else fcntl(input.get(), F_SETFL, fcntl(input.get(), F_GETFL) | O_NONBLOCK);
    }
    if (run.out == ChildStream::Pipe) exit.output.reserve(std::min<std::size_t>(run.outputLimit, 64 * 1024));
    UniqueFd ended = exitDescriptor(pid);
    bool hasEnded = false;
    int status = 0;
    char buffer[4096];

    // Feed its input and read what it prints until its pipes are closed and
    // it has ended, so it never blocks on a full pipe; or until the deadline.
    for (;;) {
        std::vector<pollfd> waitFor;
        if (input.get() >= 0) waitFor.push_back({input.get(), POLLOUT, 0});
        if (output.get() >= 0) waitFor.push_back({output.get(), POLLIN, 0});
        if (errors.get() >= 0) waitFor.push_back({errors.get(), POLLIN, 0});
        const bool streamsOpen = !waitFor.empty();
        if (ended.get() >= 0 && !hasEnded) waitFor.push_back({ended.get(), POLLIN, 0});
        if (waitFor.empty()) break;
        if (!streamsOpen && ended.get() < 0) break;
        int timeout = -1;
        if (hasDeadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                exit.killedAtDeadline = !hasEnded;
                break;
            }
            timeout = static_cast<int>(std::min<long long>(left, 60'000));
        }
        const int ready = poll(waitFor.data(), waitFor.size(), timeout);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        for (const pollfd& entry : waitFor) {
            if (entry.revents == 0) continue;
            if (entry.fd == ended.get()) {
                hasEnded = reaped(pid, status);
            } else if (entry.fd == input.get()) {
                const std::size_t chunk = std::min<std::size_t>(run.input.size() - inputAt, 64 * 1024);
                const ssize_t put = write(input.get(), run.input.data() + inputAt, chunk);
                if (put > 0) inputAt += static_cast<std::size_t>(put);
                if (put < 0 && errno != EINTR && errno != EAGAIN) {
                    wrote = systemError(errno);
                    input = UniqueFd();
                } else if (inputAt == run.input.size()) {
                    input = UniqueFd();
                }
            } else {
                UniqueFd& stream = entry.fd == output.get() ? output : errors;
                const ssize_t got = read(stream.get(), buffer, sizeof buffer);
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (got <= 0) {
                    stream = UniqueFd();
                } else if (&stream == &output) {
                    const std::size_t room = run.outputLimit - std::min(run.outputLimit, exit.output.size());
                    exit.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
                    if (static_cast<std::size_t>(got) > room) exit.outputCut = true;
                }
            }
        }
    }
    explicit_bzero(buffer, sizeof buffer);  // it may have held a password
    input = UniqueFd();
    output = UniqueFd();
    errors = UniqueFd();

    if (!hasEnded) {
        // Without an exit descriptor the deadline is kept by looking now and then.
        while (hasDeadline && !exit.killedAtDeadline && !(hasEnded = reaped(pid, status))) {
            if (Clock::now() >= deadline) {
                exit.killedAtDeadline = true;
                break;
            }
            usleep(10'000);
        }
        if (exit.killedAtDeadline) kill(pid, SIGKILL);
        if (!hasEnded) reap(pid, status);
    }
    sigpipe.reset();
    if (!wrote) return std::move(wrote).takeError();
    if (WIFEXITED(status) && !exit.killedAtDeadline) exit.status = WEXITSTATUS(status);
    return exit;
}

Status startDetached(const std::vector<std::string>& argv, const DetachedStart& how) {
    if (argv.empty() || how.streams == ChildStream::Pipe) return systemError(EINVAL);
    const std::vector<char*> args = argvOf(argv);
    SpawnSetup setup(how.newSession);
    if (how.streams == ChildStream::Null)
        for (int target = 0; target < 3; ++target) setup.nullDevice(target);
    setup.closeTheRest();
    // An intermediate process starts the program and ends at once: the
    // program is handed to init, so there is no child of ours to reap. The
    // intermediate is a copy of this (threaded) process and only makes the
    // one call posix_spawn, with everything made beforehand; its exit
    // status carries the start's error number (0: the program runs).
    const pid_t intermediate = fork();
    if (intermediate < 0) return systemError(errno);
    if (intermediate == 0) {
        pid_t pid = 0;
        _exit(setup.spawn(pid, args));
    }
    int status = 0;
    reap(intermediate, status);
    if (!WIFEXITED(status)) return systemError(ECHILD);
    if (WEXITSTATUS(status) != 0) return systemError(WEXITSTATUS(status));
    return {};
}

}  // namespace kivo
