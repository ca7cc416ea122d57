/*
 * Asks the kernel for the executable's path through a symbolic link and derives the program's
 * folder and launch path from it. The folder lookup drops the error text and answers none on
 * failure, while the launch path passes the error on.
 */
#include "common/program_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/path_text.h"

namespace kivo {

Result<std::string> runningExecutablePath() {
    // The link's target length is not known up front; grow until it fits.
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return makeError(std::strerror(errno));
        // readlink cuts a long target silently and adds no terminator, so only a result shorter
        // than the buffer is known to be complete.
        if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
        if (buffer.size() >= 65536) return makeError(std::strerror(ENAMETOOLONG));
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::string> programDirectory() {
    auto executable = runningExecutablePath();
    if (!executable) return std::nullopt;
    return pathParent(*executable);
}

Result<std::string> launchablePath(const std::optional<std::string>& appImage) {
    // An empty text counts as no AppImage.
    if (appImage && !appImage->empty()) return *appImage;
    return runningExecutablePath();
}

}  // namespace kivo
