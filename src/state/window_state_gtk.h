// The window-state service's seams for the program's GTK windows: their
// controls (core/window_controls_gtk.h) and the moves and resizes the window
// system reports for them. Main thread only.
#pragma once

#include "state/window_state_service.h"

namespace kivo {

WindowStateSeams gtkWindowStateSeams();

}  // namespace kivo
