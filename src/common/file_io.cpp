#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "common/unique_fd.h"

namespace kivo {

Error systemError(int error) { return makeError(std::strerror(error)); }

std::optional<std::string> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::nullopt;
    return content;
}

namespace {

// The kernel's name for what `fd` refers to, after every link and "..".
std::optional<std::string> openedPath(int fd) {
    char target[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(length));
}

bool insideAnyFolder(const std::string& path, const std::vector<std::string>& folders) {
    for (const auto& folder : folders) {
        // The folder as the kernel names it too; one that does not exist holds nothing.
        std::unique_ptr<char, decltype(&std::free)> real(realpath(folder.c_str(), nullptr), &std::free);
        if (!real) continue;
        const std::string_view root(real.get());
        if (root == "/" || path == root || (path.starts_with(root) && path[root.size()] == '/')) return true;
    }
    return false;
}

// The rest of the open regular file `fd` (`opened` is its fstat), or none
// when it is longer than `maxBytes` or a read fails.
std::optional<std::string> readOpenedFile(int fd, const struct stat& opened, std::size_t maxBytes) {
    // The size may have grown since fstat: read one byte past the cap to tell.
    std::string content(std::min<std::uint64_t>(maxBytes, static_cast<std::uint64_t>(opened.st_size)) + 1, '\0');
    std::size_t filled = 0;
    for (;;) {
        if (filled == content.size()) {
            if (filled > maxBytes) return std::nullopt;
            content.resize(std::min(maxBytes + 1, content.size() * 2));
        }
        const ssize_t n = read(fd, content.data() + filled, content.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    content.resize(filled);
    return content;
}

}  // namespace

std::optional<std::string> readFileWithin(const std::string& path, const std::vector<std::string>& folders,
                                          std::size_t maxBytes) {
    if (!path.starts_with('/')) return std::nullopt;
    // O_PATH reads nothing and has no effect on what it names (a FIFO does
    // not wait for a writer, a device is not opened).
    UniqueFd located(open(path.c_str(), O_PATH | O_CLOEXEC));
    if (located.get() < 0) return std::nullopt;
    struct stat found {};
    if (fstat(located.get(), &found) != 0 || !S_ISREG(found.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(found.st_size) > maxBytes) return std::nullopt;
    auto real = openedPath(located.get());
    if (!real || !insideAnyFolder(*real, folders)) return std::nullopt;
    // Reopened through the descriptor: the file read is the file checked.
    const std::string reopen = "/proc/self/fd/" + std::to_string(located.get());
    UniqueFd file(open(reopen.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (file.get() < 0 || fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != found.st_dev || opened.st_ino != found.st_ino)
        return std::nullopt;
    return readOpenedFile(file.get(), opened, maxBytes);
}

std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes) {
    UniqueFd file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (file.get() < 0 || fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(opened.st_size) > maxBytes) return std::nullopt;
    return readOpenedFile(file.get(), opened, maxBytes);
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
