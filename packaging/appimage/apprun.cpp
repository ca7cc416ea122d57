// AppRun of the KIVO AppImage: the first program the AppImage runtime starts
// inside the mounted image. It makes sure the system libraries the program
// takes from the desktop are there, then becomes the program with every
// argument passed on.
//
// Without this check a desktop that lacks, say, WebKitGTK 4.1 would show the
// dynamic loader's message about a shared object file; the user gets one
// plain line naming the library and the package that brings it instead.
//
// The list lives in the image (usr/share/kivo-desktop/system-libraries, made
// when the AppImage is built): one soname per line, optionally followed by a
// tab and the Debian package that ships it. The libraries bundled in usr/lib
// are found by the program through its own library path ($ORIGIN/../lib), so
// nothing here touches LD_LIBRARY_PATH, which every program the app starts
// (browsers, file managers, the web engine's helpers) would inherit.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kProduct = "KIVO";
constexpr const char* kProgram = "usr/bin/kivo-desktop";
constexpr const char* kSystemLibraries = "usr/share/kivo-desktop/system-libraries";

// The AppDir: where this file lies. APPDIR is what the runtime says, but the
// file's own place is the truth when started by hand from an extracted tree.
std::string appDirectory() {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string path(self, static_cast<std::size_t>(length));
        return path.substr(0, path.rfind('/'));
    }
    if (const char* dir = std::getenv("APPDIR"); dir && dir[0] == '/') return dir;
    return ".";
}

struct SystemLibrary {
    std::string soname;
    std::string package;  // may be empty
};

std::vector<SystemLibrary> readSystemLibraries(const std::string& file) {
    std::vector<SystemLibrary> libraries;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t tab = line.find('\t');
        libraries.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
    }
    return libraries;
}

bool isElfFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char magic[4] = {};
    const bool elf = read(fd, magic, sizeof magic) == sizeof magic && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
    close(fd);
    return elf;
}

// Looking in the loader's usual folders costs a few stat calls; loading the
// library to be sure costs as much as loading the program twice, so that is
// kept for a library not found where it usually is (a folder from
// /etc/ld.so.conf, or a file that is there but is no library).
bool systemHas(const std::string& soname) {
    static constexpr const char* kFolders[] = {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64",
                                               "/lib64", "/usr/lib", "/lib"};
    for (const char* folder : kFolders)
        if (isElfFile(std::string(folder) + "/" + soname)) return true;
    void* handle = dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return false;
    dlclose(handle);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = appDirectory();
    for (const SystemLibrary& library : readSystemLibraries(dir + "/" + kSystemLibraries)) {
        if (systemHas(library.soname)) continue;
        std::fprintf(stderr, "%s cannot start: the system library %s is missing%s%s%s\n", kProduct,
                     library.soname.c_str(), library.package.empty() ? "" : " (on Debian and Ubuntu: package ",
                     library.package.c_str(), library.package.empty() ? "" : ")");
        return 127;
    }
    const std::string program = dir + "/" + kProgram;
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    std::fprintf(stderr, "%s cannot start: %s: %s\n", kProduct, program.c_str(), std::strerror(errno));
    return 127;
}
