#pragma once

namespace kivo {

// Keeps the command line for the services that read it (single instance,
// deep links, restart). Call from main before runShell.
void setProcessArguments(int argc, char** argv);

// The program's entry: builds the application, runs the event loop and ends
// the process with its exit code. Does not return.
[[noreturn]] void runShell();

}  // namespace kivo
