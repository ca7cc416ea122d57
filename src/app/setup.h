// The setup step that runs once after the main window exists, the tray-menu
// handler, and the routine that brings the main window forward.
#pragma once

#include <string>

#include "common/result.h"

namespace kivo {

class Host;
class ShellApp;

// Registers the deep-link schemes, then builds the shell tray icon with its
// Open/Quit menu. Main thread.
Status runSetupStep(ShellApp& app);

// "open" brings the main window forward, "quit" exits with status 0; any
// other id is ignored. Main thread.
void handleTrayMenuEvent(ShellApp& app, const std::string& itemId);

// Shows, un-minimises and focuses the window "main". Any thread; the window
// operations are posted to the main thread, each on its own.
void showMainWindow(Host& host);

}  // namespace kivo
