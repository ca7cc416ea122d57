#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivo {

namespace {

Error osError(int error) { return makeError(std::strerror(error)); }

}  // namespace

Status writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return osError(errno);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

Status makeDirectories(const std::string& path, mode_t mode) {
    if (path.empty()) return osError(ENOENT);
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return osError(errno);
        if (end == std::string::npos) break;
    }
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) return osError(errno);
    if (!S_ISDIR(info.st_mode)) return osError(ENOTDIR);
    return {};
}

void syncDirectory(const std::string& path) {
    const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    fsync(dir);
    close(dir);
}

std::string parentDirectory(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

Status writeFileAtomically(const std::string& path, std::string_view text) {
    const std::string directory = parentDirectory(path);
    if (auto made = makeDirectories(directory, 0777); !made) return made;
    const std::string next = path + ".tmp";
    // Not through a link someone left at the temporary name.
    const int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return osError(errno);
    auto fail = [&](int error) -> Status {
        unlink(next.c_str());
        return osError(error);
    };
    if (auto written = writeAll(fd, text.data(), text.size()); !written) {
        close(fd);
        unlink(next.c_str());
        return written;
    }
    if (fsync(fd) != 0) {
        const int error = errno;
        close(fd);
        return fail(error);
    }
    if (close(fd) != 0) return fail(errno);
    if (rename(next.c_str(), path.c_str()) != 0) return fail(errno);
    syncDirectory(directory);
    return {};
}

}  // namespace kivo
