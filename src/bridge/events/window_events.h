// The built-in window events: geometry, focus, scale, theme, file drag and
// drop, close requests and destruction, emitted through the bridge. A close
// request is cancelled while a page listens for it on this window.
#pragma once

#include <functional>

namespace kivo {

class Window;
class PageBridge;

// Main thread. `onDestroyed` runs after "lumen://destroyed" was emitted.
void connectWindowEvents(PageBridge& bridge, Window& window, std::function<void()> onDestroyed);

}  // namespace kivo
