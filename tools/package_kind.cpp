// Packaging tool: reads or sets the package kind marker of a built program.
//   kivo-package-kind FILE         prints the three-letter code the marker holds
//   kivo-package-kind FILE CODE    sets it to CODE (DEB, RPM, APP, MSI or NSS)
// The file must hold exactly one marker; with none or several it is refused,
// since there is no telling which bytes the program reads. Exit status: 0 done,
// 1 refused or failed (one line on stderr), 2 wrong usage.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "common/package_kind.h"
#include "common/result.h"

namespace {

using kivo::Result;
using kivo::Status;
using kivo::makeError;

Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return makeError("cannot read " + path + ": " + std::strerror(errno));
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return makeError("cannot read " + path);
    return bytes;
}

Status writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return makeError(std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Writes the patched program as a new file next to the old one and renames it
// over the old name, rather than writing the three bytes in place: a program
// that is running cannot be written to (ETXTBSY) but can be replaced, a
// process still running the old file keeps its own copy, and whoever opens the
// name sees either the whole old file or the whole new one, never a half
// written one. The new file gets the old one's permission bits. A symbolic
// link is followed, so the link stays and the file it names is replaced.
Status replaceFile(const std::string& name, std::string_view bytes) {
    char resolved[PATH_MAX];
    if (!realpath(name.c_str(), resolved)) return makeError("cannot resolve " + name + ": " + std::strerror(errno));
    const std::string path = resolved;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return makeError("cannot stat " + path + ": " + std::strerror(errno));
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return makeError("cannot create a file next to " + path + ": " + std::strerror(errno));
    Status step = writeAll(fd, bytes);
    if (step && fchmod(fd, info.st_mode & 07777) != 0) step = makeError(std::strerror(errno));
    if (step && fsync(fd) != 0) step = makeError(std::strerror(errno));
    if (close(fd) != 0 && step) step = makeError(std::strerror(errno));
    if (!step) {
        unlink(temp.c_str());
        return makeError("cannot write " + temp + ": " + step.error());
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const std::string message = "cannot replace " + path + ": " + std::strerror(errno);
        unlink(temp.c_str());
        return makeError(message);
    }
    return {};
}

int refuse(const std::string& message) {
    std::fprintf(stderr, "kivo-package-kind: %s\n", message.c_str());
    return 1;
}

int usage() {
    std::fprintf(stderr, "usage: kivo-package-kind FILE [DEB|RPM|APP|MSI|NSS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return usage();
    const std::string path = argv[1];
    std::optional<std::string_view> code;
    if (argc == 3) {
        code = argv[2];
        if (!kivo::packageKindFromCode(*code)) return usage();
    }

    auto bytes = readFile(path);
    if (!bytes) return refuse(bytes.error());
    auto at = kivo::findPackageMarker(*bytes);
    if (!at) return refuse(path + ": " + at.error());
    const std::size_t codeAt = *at + kivo::kPackageMarkerPrefix.size();

    if (!code) {
        std::printf("%s\n", bytes->substr(codeAt, kivo::kPackageCodeLength).c_str());
        return 0;
    }
    if (std::string_view(*bytes).substr(codeAt, kivo::kPackageCodeLength) == *code) return 0;
    bytes->replace(codeAt, kivo::kPackageCodeLength, *code);
    if (auto replaced = replaceFile(path, *bytes); !replaced) return refuse(replaced.error());
    return 0;
}
