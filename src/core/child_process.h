// Starting other programs: the one way the shell does it, for the browser a
// link opens in, the desktop's database tools, lsb_release, the package
// manager of an update and the program itself after a restart.
//
// A program gets an argument vector, never a shell: every argument reaches it
// as it is. argv[0] is looked up through PATH unless it holds a "/". Whatever
// the mode, the child gets only the standard streams asked for: every other
// descriptor of this process is closed in it, so no socket, lock or pipe of
// ours outlives us in a browser. It starts with no signal blocked and the
// default action for every signal, SIGPIPE included, whatever this process or
// the calling thread set up. A write to a child that stopped reading gives
// an error value here, never a SIGPIPE that would end this process.
//
// Two modes:
//   runChild     starts it and waits, optionally with a deadline past which it
//                is killed; its standard output can be read back (to its end,
//                up to a cap), its standard input fed from a text.
//   startDetached starts it and returns once it runs; it is not our child (an
//                intermediate process exits at once, so nothing is left to
//                reap) and may run in a session of its own.
// Both block the calling thread while the program starts (and, for runChild,
// runs): never the main thread.
//
//   ChildRun run;
//   run.out = ChildStream::Pipe;
//   run.deadline = std::chrono::seconds(10);
//   auto ran = runChild({"lsb_release", "-a"}, run);
//   if (ran && !ran->killedAtDeadline) parse(ran->output);
//   auto started = startDetached({"xdg-open", url});
//   if (!started) log(started.error());  // "No such file or directory"
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kivo {

// How one standard stream of a child is set up.
enum class ChildStream {
    Inherit,  // shares ours
    Null,     // the null device
    Pipe,     // runChild only: standard input is fed `input` and then closed;
              // standard output is read back; standard error is read and dropped
};

struct ChildRun {
    ChildStream in = ChildStream::Null;
    ChildStream out = ChildStream::Null;
    ChildStream err = ChildStream::Null;
    std::string_view input;                    // in == Pipe
    std::size_t outputLimit = 64 * 1024;       // out == Pipe: bytes kept; the rest is read and dropped
    std::optional<std::chrono::milliseconds> deadline;  // none: wait as long as it runs
    bool newSession = false;
};

struct ChildExit {
    std::optional<int> status;      // its exit status; none when a signal ended it
    bool killedAtDeadline = false;  // it outlived the deadline and was killed (SIGKILL)
    std::string output;             // out == Pipe: what it printed, up to the limit
    bool outputCut = false;         // it printed more than the limit
};

// Starts argv and waits until it has ended and its piped streams are closed,
// or until the deadline, when it is killed. The error is the operating
// system's message for a start that failed (a missing program: "No such file
// or directory"), or for input that could not be written whole (the child
// closed its standard input early: "Broken pipe"; it is still waited for).
Result<ChildExit> runChild(const std::vector<std::string>& argv, const ChildRun& run);

struct DetachedStart {
    ChildStream streams = ChildStream::Null;  // all three; Inherit or Null
    bool newSession = true;
};

// Starts argv so that it runs on its own, and returns once it runs or with
// the operating system's message for the failed start. Its exit status is
// never looked at. The defaults are those of a desktop program started for
// the user (a browser, a file manager): null streams, a session of its own.
Status startDetached(const std::vector<std::string>& argv, const DetachedStart& how = {});

}  // namespace kivo
