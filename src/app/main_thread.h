// The one way to reach the GTK main thread: an idle source that owns its
// closure. Operations posted from any thread run in posting order.
#pragma once

#include <functional>

namespace kivo {

// False when the operation could not be queued (it is then dropped).
bool postToMain(std::function<void()> operation);

// True on the thread that owns the default main context.
bool onMainThread();

}  // namespace kivo
