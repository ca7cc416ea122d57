// The GTK side of page-built menus: context menus, window menu bars and the
// menus of tray icons, rebuilt from the menu nodes whenever one changes.
// Main thread.
#pragma once

#include <memory>

#include "bridge/menu_service.h"

namespace kivo {

std::unique_ptr<MenuPresenter> makeGtkMenuPresenter();

}  // namespace kivo
