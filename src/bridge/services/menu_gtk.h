// The GTK side of page-built menus: context menus, window menu bars and the
// menus of tray icons, rebuilt from the menu nodes whenever one changes.
// Main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "bridge/services/menu_service.h"
#include "core/window_controls.h"
#include "core/window_controls_gtk.h"

namespace kivo {

// Where the links of the About dialog go (its website): the application
// hands them to the link opener, which opens only what its scope allows.
using OpenLink = std::function<void(const std::string& url)>;

// The predefined items that act on a window (minimise, maximise, full
// screen, close) do so through `controlsFor`.
std::unique_ptr<MenuPresenter> makeGtkMenuPresenter(OpenLink openLink,
                                                    WindowControlsFor controlsFor = gtkWindowControls());

}  // namespace kivo
