// Starting desktop programs that live on their own: a browser or file
// manager opened for the user must not be tied to this process, so it runs
// in a session of its own, is not our child (nothing to reap, no zombie),
// gets the null device for its standard streams and none of our other file
// descriptors. No shell is involved: argv goes to the program as it is.
//
//   auto started = startDetached({"xdg-open", "https://kivo.chat/"});
//   if (!started) log(started.error());   // "No such file or directory"
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace kivo {

// Looks the program (argv[0]) up through PATH unless it holds a "/", starts
// it and returns once it runs, or with the operating system's message for
// the failed start. Its exit status is never looked at.
Status startDetached(const std::vector<std::string>& argv);

}  // namespace kivo
