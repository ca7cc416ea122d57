// The window controls (core/window_controls.h) of a window's GTK object.
// Main thread only.
#pragma once

#include <memory>

#include "core/window_controls.h"

namespace kivo {

// The controls of `window`; they keep it alive while they are held. A window
// whose GTK object is gone gives controls that answer "window not found".
std::shared_ptr<WindowControls> gtkControlsOf(const std::shared_ptr<Window>& window);

// gtkControlsOf, as the services take it.
WindowControlsFor gtkWindowControls();

}  // namespace kivo
