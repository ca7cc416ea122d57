// Where the running program lives, for starting it again or naming it in a
// desktop entry.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace kivo {

// The running executable, resolved through /proc/self/exe.
Result<std::string> runningExecutablePath();

// The folder of the running executable, where the program's own files sit
// beside it.
std::optional<std::string> programDirectory();

// The file that starts this program again: the AppImage the process came
// from when there is one (the executable itself lives in a mount that goes
// away with the process), else the running executable.
Result<std::string> launchablePath(const std::optional<std::string>& appImage);

}  // namespace kivo
