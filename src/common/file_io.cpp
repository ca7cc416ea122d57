#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kivo {

Error systemError(int error) { return makeError(std::strerror(error)); }

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return content;
}

Status writeAll(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return systemError(errno);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

void syncDirectory(const std::string& path) {
    const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    fsync(dir);
    close(dir);
}

Status writeFileAtomically(const std::string& path, std::string_view text) {
    // A bare file name lives in the working directory, which is then the one to sync.
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    const std::string directory = parent.empty() ? "." : parent.string();
    const std::string next = path + ".tmp";
    // Whatever is at the temporary name (a write cut short, or a link or a
    // hard link someone left there) goes, and the file is made anew: nothing
    // that name pointed at is written through.
    unlink(next.c_str());
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open(next.c_str(), kFlags, 0666);
    if (fd < 0 && errno == ENOENT) {
        // The folders are made only when missing, not on every save.
        std::error_code error;
        std::filesystem::create_directories(directory, error);
        if (error) return makeError(error.message());
        fd = open(next.c_str(), kFlags, 0666);
    }
    if (fd < 0) return systemError(errno);
    auto fail = [&](int error) -> Status {
        unlink(next.c_str());
        return systemError(error);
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
