// The window-state tests' windows: the fake controls every service test uses
// (tests/core/fake_window.h), with the window state's steps beside them.
#pragma once

#include "fake_window.h"
#include "state/window_state.h"
