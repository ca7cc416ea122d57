// Starting desktop programs that live on their own: a browser or file
// manager opened for the user must not be tied to this process, so it runs
// in a session of its own, is not our child (nothing to reap, no zombie),
// gets the null device for its standard streams and none of our other file
// descriptors. No shell is involved: argv goes to the program as it is.
// That is startDetached of core/child_process.h with its defaults.
//
//   auto started = startDetached({"xdg-open", "https://kivo.chat/"});
//   if (!started) log(started.error());   // "No such file or directory"
#pragma once

#include "core/child_process.h"
