/*
 * Starts a program as a child process, relays signals to it while it runs, and ends the calling
 * process the way the child ended. The functions share the set built by runtimeSignals: it has to
 * be blocked before sigwaitinfo can collect from it reliably, and the child gets an empty mask so
 * that it does not inherit the blocking. The PayloadEnd that the wait returns is what
 * endLikePayload acts on.
 */
#include "payload.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo::appimage {
namespace {

constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// SIGCHLD joins the forwarded signals so that one sigwaitinfo call wakes both for a signal to
// relay and for a change in the child.
sigset_t runtimeSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kForwardedSignals) sigaddset(&set, sig);
    sigaddset(&set, SIGCHLD);
    return set;
}

bool dumpsCore(int sig) {
    switch (sig) {
        case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT: case SIGBUS:
        case SIGFPE: case SIGSEGV: case SIGXCPU: case SIGXFSZ: case SIGSYS:
            return true;
        default:
            return false;
    }
}

}  // namespace

void blockRuntimeSignals() {
    const sigset_t set = runtimeSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::vector<std::string> payloadEnvironment(const PayloadSettings& settings) {
    const std::pair<std::string, std::string> ours[] = {
        {"APPIMAGE", settings.appImage}, {"APPDIR", settings.appDir}, {"OWD", settings.workingDir}, {"ARGV0", settings.argv0}};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto name = text.substr(0, text.find('='));
        // Inherited entries with one of our names are dropped first; appending alone would leave
        // two entries for the same name.
        bool replaced = false;
        for (const auto& [ourName, value] : ours) replaced = replaced || name == ourName;
        if (!replaced) environment.emplace_back(text);
    }
    for (const auto& [name, value] : ours) environment.push_back(name + "=" + value);
    return environment;
}

Result<pid_t> startPayload(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& environment) {
    // argv and envp only borrow the strings' buffers, so the parameters must stay unchanged until
    // posix_spawn returns.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Both the signal mask and ignored signals survive exec, so each is reset explicitly for the
    // child.
    sigset_t none, ours = runtimeSignals();
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &ours);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    const int failed = ::posix_spawn(&child, program.c_str(), nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so the message uses that and not errno.
    if (failed != 0) return makeError("cannot run " + program + ": " + std::strerror(failed));
    return child;
}

PayloadEnd waitForPayload(pid_t child) {
    const sigset_t set = runtimeSignals();
    for (;;) {
        siginfo_t info{};
        const int sig = ::sigwaitinfo(&set, &info);
        if (sig < 0) continue;  // EINTR from a stop/continue
        if (sig != SIGCHLD) {
            ::kill(child, sig);
            continue;
        }
        int status = 0;
        // SIGCHLD also arrives when the child merely stops or continues. WNOHANG then gives 0
        // instead of blocking, and the loop goes back to relaying signals.
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended != child) continue;
        if (WIFSIGNALED(status)) return {true, WTERMSIG(status)};
        return {false, WEXITSTATUS(status)};
    }
}

void waitForStopRequest() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    while (::sigwaitinfo(&set, nullptr) < 0) {
    }
}

void endLikePayload(PayloadEnd end) {
    // Neither _Exit nor death by a signal flushes stdio, so buffered output would be lost without
    // this.
    std::fflush(nullptr);
    if (!end.bySignal) std::_Exit(end.code);
    // Signals that dump core are not raised again, which would dump the runtime as well: SIGSEGV
    // (11) becomes exit status 139.
    if (!dumpsCore(end.code)) {
        // The signal may be blocked here, and raise would then only leave it pending; default
        // action and unblocking are both needed for it to end the process.
        std::signal(end.code, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, end.code);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(end.code);
    }
    std::_Exit(128 + end.code);
}

}  // namespace kivo::appimage
