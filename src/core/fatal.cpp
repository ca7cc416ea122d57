/*
 * Ends the process with a message written by length, so it needs no terminator.
 */
#include "core/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace kivo {

void fatal(std::string_view message) {
    std::fwrite(message.data(), 1, message.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kivo
