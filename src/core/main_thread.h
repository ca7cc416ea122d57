// The one way to reach the GTK main thread: an idle source that owns its
// closure. Operations posted from any thread run in posting order.
#pragma once

#include <functional>

namespace kivo {

// False when the operation could not be queued (it is then dropped).
bool postToMain(std::function<void()> operation);

// True on the thread that owns the default main context.
bool onMainThread();

// Ends the process with a message naming `where` when called off the main
// thread. GTK and WebKit objects are not thread-safe, and a call from the
// wrong thread corrupts them quietly; failing at the entry point shows the
// caller instead. The check is one lock of the main context.
void requireMainThread(const char* where);

}  // namespace kivo
