// Running AppRun as a child of the runtime and ending the way it ended.
//
//   blockRuntimeSignals();                     // first thing in main, before any thread
//   auto child = startPayload(appDir + "/AppRun", args, payloadEnvironment(...));
//   PayloadEnd end = waitForPayload(*child);   // passes on SIGINT, SIGTERM, ...
//   ... unmount, remove folders ...
//   endLikePayload(end);
//
// The signals the runtime passes on (and SIGCHLD) stay blocked in every
// thread of the runtime and are taken synchronously with sigwaitinfo; the
// payload starts with them unblocked and at their default action.
#pragma once

#include "common/result.h"

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kivo::appimage {

void blockRuntimeSignals();

struct PayloadSettings {
    std::string appImage;      // APPIMAGE: absolute, links resolved
    std::string appDir;        // APPDIR
    std::string workingDir;    // OWD
    std::string argv0;         // ARGV0
};

// The runtime's environment with the four AppImage variables set.
std::vector<std::string> payloadEnvironment(const PayloadSettings& settings);

Result<pid_t> startPayload(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& environment);

struct PayloadEnd {
    bool bySignal = false;
    int code = 0;  // exit status, or the signal number
};

// Waits for the child, passing on SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1
// and SIGUSR2 that the runtime receives meanwhile.
PayloadEnd waitForPayload(pid_t child);

// Waits until the runtime is asked to stop (SIGINT, SIGTERM or SIGHUP).
void waitForStopRequest();

// Exits with the payload's status; a payload ended by a signal that does not
// dump core ends the runtime by the same signal, others give 128 + N.
[[noreturn]] void endLikePayload(PayloadEnd end);

}  // namespace kivo::appimage
