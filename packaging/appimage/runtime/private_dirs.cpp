/*
 * Names and creates private temporary folders, and clears FUSE mounts whose server is gone.
 * clearStaleMounts passes the kernel's mount table through runtimeMountPoints, which filters by
 * type, parent folder, name and owner, and then probes what is left. The literal ".mount_" ties
 * mountDirPrefix to that filter: if one changes alone, leftover mounts are no longer found.
 */
#include "private_dirs.h"

#include "fuse_mount.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::appimage {
namespace {

// Works on bytes, so a two-byte UTF-8 letter becomes two underscores. A name shorter than six
// bytes gives a shorter prefix.
std::string namePrefix(std::string_view fileName) {
    std::string prefix(fileName.substr(0, 6));
    for (char& c : prefix) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!plain) c = '_';
    }
    return prefix;
}

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string decodeMountField(std::string_view field) {
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string decoded;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // The bound guarantees three characters after the backslash. For \040 the sum is 0*64 +
        // 4*8 + 0 = 32, a space; a backslash without three octal digits is copied as it is.
        if (field[i] == '\\' && i + 3 < field.size() &&
            octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
            decoded += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        decoded += field[i];
    }
    return decoded;
}

}  // namespace

std::string tempDir() {
    // An empty TMPDIR counts as unset. Trailing slashes go because runtimeMountPoints adds its
    // own, and "/tmp//" would match no mount point.
    const char* dir = std::getenv("TMPDIR");
    std::string path = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string mountDirPrefix(std::string_view appImageFileName) { return ".mount_" + namePrefix(appImageFileName); }
std::string extractDirPrefix(std::string_view appImageFileName) { return ".extract_" + namePrefix(appImageFileName); }

Result<std::string> makePrivateDir(const std::string& dir, const std::string& prefix) {
    // mkdtemp replaces the six X in place, so path holds the final name afterwards.
    std::string path = dir + "/" + prefix + "XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) return makeError("cannot make a folder in " + dir + ": " + std::strerror(errno));
    return path;
}

std::vector<std::string> runtimeMountPoints(std::string_view mountinfo, std::string_view tempDir, uid_t uid) {
    std::vector<std::string> found;
    std::istringstream lines{std::string(mountinfo)};
    const std::string ownerOption = "user_id=" + std::to_string(uid);
    const std::string wantedParent = std::string(tempDir) + "/";
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) parts.push_back(part);
        // The number of optional fields before "-" varies, so type and options are located from
        // the separator. Without one, separator equals parts.size() and the next check drops the
        // line.
        std::size_t separator = 0;
        while (separator < parts.size() && parts[separator] != "-") ++separator;
        if (parts.size() < 5 || separator + 3 >= parts.size()) continue;
        const std::string& type = parts[separator + 1];
        if (type != "fuse" && type.rfind("fuse.", 0) != 0) continue;
        const std::string mountPoint = decodeMountField(parts[4]);
        if (mountPoint.rfind(wantedParent, 0) != 0) continue;
        const std::string name = mountPoint.substr(wantedParent.size());
        if (name.rfind(".mount_", 0) != 0 || name.find('/') != std::string::npos) continue;
        // Commas on both sides make the match cover a whole option; otherwise user_id=100 would
        // also match user_id=1000.
        std::string superOptions = "," + parts[separator + 3] + ",";
        if (superOptions.find("," + ownerOption + ",") == std::string::npos) continue;
        found.push_back(mountPoint);
    }
    return found;
}

void clearStaleMounts(const std::string& dir) {
    std::ifstream file("/proc/self/mountinfo");
    std::stringstream text;
    text << file.rdbuf();
    for (const std::string& mountPoint : runtimeMountPoints(text.str(), dir, ::getuid())) {
        struct stat info {};
        if (::stat(mountPoint.c_str(), &info) == 0 || errno != ENOTCONN) continue;
        // The folder can only be removed once nothing is mounted on it, hence rmdir only after a
        // successful detach.
        if (detachMount(mountPoint)) ::rmdir(mountPoint.c_str());
    }
}

}  // namespace kivo::appimage
