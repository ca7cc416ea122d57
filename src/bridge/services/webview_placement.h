// Where a window's web view sits in it, in physical pixels, as the "webview"
// service reports it. The GTK side is webview_placement_gtk.cpp. Main thread.
#pragma once

#include "common/result.h"
#include "core/window_controls.h"

namespace kivo {

class Window;

// The web view's corner counted from the window's; an error while the web
// view has no place in a window.
Result<PixelPoint> webViewPosition(const Window& window);
PixelSize webViewSize(const Window& window);

}  // namespace kivo
