#pragma once

#include <string_view>

namespace kivo {

// Writes one message to standard error and aborts: the fate of every
// start-up failure. Never returns.
[[noreturn]] void fatal(std::string_view message);

}  // namespace kivo
