// The window system side of window-state persistence: a window's geometry
// and state through GTK, in physical pixels, and its moves and resizes as
// the window system reports them. Main thread only.
#pragma once

#include "state/window_state_service.h"

namespace kivo {

WindowStateSeams gtkWindowStateSeams();

}  // namespace kivo
