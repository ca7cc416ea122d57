// Runs the desktop's database tools (update-desktop-database, xdg-mime) for
// the scheme registration without holding up the main loop.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

namespace kivo {

// The error starting `program` would give: it is looked up through PATH the
// way execvp does. Success when it would start.
Status checkProgramStarts(const std::string& program);

// Queues commands that run one after another, in queue order, each waited
// for before the next starts, on a thread of their own. Exit statuses are not
// looked at; a command that cannot be started is a fatal start-up error.
void runDesktopToolsInOrder(std::vector<std::vector<std::string>> commands);

// Waits, at most `limit`, until every queued command has finished, so that
// an early exit does not leave the registration half done.
void waitForDesktopTools(std::chrono::milliseconds limit);

}  // namespace kivo
