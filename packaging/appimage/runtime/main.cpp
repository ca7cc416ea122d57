// kivo-appimage-runtime: the ELF part of a type-2 AppImage. It finds the
// SquashFS image appended to its own file (or to TARGET_APPIMAGE), mounts it
// with FUSE and runs AppRun from it; the --appimage-* options in argv[1] are
// answered here instead.
#include "appimage_file.h"
#include "extract.h"
#include "fuse_mount.h"
#include "payload.h"
#include "private_dirs.h"
#include "squashfs_image.h"

#include <array>
#include <optional>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace kivo::appimage {
namespace {

// The update information and signature that appimagetool-like tools write
// into the finished file; zero-filled in the runtime as built.
[[gnu::section(".upd_info"), gnu::used]] const char kUpdateInformation[1024] = {};
// gnu::used keeps the array in the file although no code refers to it; printSection finds it by
// its section name in the file, not through this variable.
[[gnu::section(".sha256_sig"), gnu::used]] const char kSignature[1024] = {};

constexpr int kRuntimeFailed = 1;
constexpr int kUsageError = 2;
constexpr int kPayloadNotRunnable = 127;

// stderr keeps stdout free for answers that scripts read, such as the offset or the mount point.
void report(const std::string& line) { std::fprintf(stderr, "AppImage runtime: %s\n", line.c_str()); }

void reportNoFuse(const std::string& reason) {
    report("FUSE cannot be used (" + reason + "); run this AppImage with --appimage-extract-and-run (or with APPIMAGE_EXTRACT_AND_RUN=1 set) to run it without FUSE");
}

struct Invocation {
    std::string argv0;
    std::vector<std::string> args;  // after argv[0], the option (if any) removed
    std::string filePath;           // the AppImage file to read
};

// An empty TARGET_APPIMAGE counts as unset. /proc/self/exe leads to the running file however it
// was started.
std::string appImageFilePath() {
    if (const char* target = std::getenv("TARGET_APPIMAGE"); target != nullptr && *target != '\0') return target;
    return "/proc/self/exe";
}

std::string resolvedPath(const std::string& path) {
    std::array<char, PATH_MAX> buffer{};
    if (::realpath(path.c_str(), buffer.data()) != nullptr) return buffer.data();
    return path;
}

std::string workingDir() {
    std::array<char, PATH_MAX> buffer{};
    return ::getcwd(buffer.data(), buffer.size()) != nullptr ? buffer.data() : "";
}

// The file and its image, checked; a failure is reported and gives nullopt.
struct OpenedImage {
    AppImageFile file;
    std::unique_ptr<SquashfsImage> image;
    std::string appImage;  // resolved path
};

std::optional<AppImageFile> openFileOrReport(const Invocation& run) {
    auto file = openAppImage(run.filePath, resolvedPath(run.filePath));
    if (!file) {
        report(file.error());
        return std::nullopt;
    }
    return std::move(*file);
}

// Goes from the ELF header to the superblock and then opens the image at the offset found. Each
// failure is reported here, so callers only turn nullopt into an exit code.
std::optional<OpenedImage> openImageOrReport(const Invocation& run) {
    auto file = openFileOrReport(run);
    if (!file) return std::nullopt;
    if (auto checked = checkImage(*file); !checked) {
        report(checked.error());
        return std::nullopt;
    }
    auto image = SquashfsImage::open(run.filePath, file->path, file->elf.imageOffset());
    if (!image) {
        report(image.error());
        return std::nullopt;
    }
    OpenedImage opened{std::move(*file), std::move(*image), resolvedPath(run.filePath)};
    return opened;
}

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Mount point plus mount, torn down in reverse order: detach and stop the
// serving thread, then remove the folder.
struct MountedImage {
    std::string mountPoint;
    std::unique_ptr<FuseMount> mount;
    ~MountedImage() {
        mount.reset();
        if (!mountPoint.empty()) ::rmdir(mountPoint.c_str());
    }
};

// The caller must keep opened alive longer than the result, because the serving thread reads the
// image until the mount is reset.
std::unique_ptr<MountedImage> mountOrReport(OpenedImage& opened) {
    const std::string dir = tempDir();
    clearStaleMounts(dir);
    // Asked before the folder is made, so a system without FUSE leaves no folder to clean up.
    if (auto usable = fuseUsable(); !usable) {
        reportNoFuse(usable.error());
        return nullptr;
    }
    auto mounted = std::make_unique<MountedImage>();
    auto mountPoint = makePrivateDir(dir, mountDirPrefix(fileName(opened.appImage)));
    if (!mountPoint) {
        report(mountPoint.error());
        return nullptr;
    }
    // Stored before the mount is tried: if start fails, the destructor of mounted still removes
    // the folder.
    mounted->mountPoint = *mountPoint;
    auto mount = FuseMount::start(*opened.image, *mountPoint, fileName(opened.appImage));
    if (!mount) {
        reportNoFuse(mount.error());
        return nullptr;
    }
    mounted->mount = std::move(*mount);
    return mounted;
}

// Runs AppRun from appDir, a mount point or an extracted copy, and waits for it to end. A payload
// that cannot be started is reported and ends as code 127, so both callers still clean up.
PayloadEnd runAppRun(const Invocation& run, const OpenedImage& opened, const std::string& appDir) {
    const auto environment = payloadEnvironment({opened.appImage, appDir, workingDir(), run.argv0});
    auto child = startPayload(appDir + "/AppRun", run.args, environment);
    if (!child) {
        report(child.error());
        return {false, kPayloadNotRunnable};
    }
    return waitForPayload(*child);
}

int runMounted(const Invocation& run) {
    auto opened = openImageOrReport(run);
    if (!opened) return kRuntimeFailed;
    // Declared outside the block so that the result outlives it. The closing brace unmounts and
    // removes the folder before endLikePayload, which must not return because no return statement
    // follows it.
    PayloadEnd end;
    {
        auto mounted = mountOrReport(*opened);
        if (!mounted) return kRuntimeFailed;
        end = runAppRun(run, *opened, mounted->mountPoint);
    }
    endLikePayload(end);
}

int extractAndRun(const Invocation& run) {
    auto opened = openImageOrReport(run);
    if (!opened) return kRuntimeFailed;
    auto dir = makePrivateDir(tempDir(), extractDirPrefix(fileName(opened->appImage)));
    if (!dir) {
        report(dir.error());
        return kRuntimeFailed;
    }
    // Starts as a failure, so an extraction that goes wrong ends with code 1 and still passes
    // through removeTree.
    PayloadEnd end{false, kRuntimeFailed};
    if (auto extracted = extractImage(opened->image->fs(), *dir, "", [](const std::string&) {}); !extracted)
        report(extracted.error());
    else
        end = runAppRun(run, *opened, *dir);
    // Must come before endLikePayload, after which nothing here runs.
    removeTree(*dir);
    endLikePayload(end);
}

int extract(const Invocation& run) {
    // Several arguments arrive, for example, when the shell expands an unquoted pattern; that is
    // refused before the image is opened.
    if (run.args.size() > 1) {
        report("--appimage-extract takes at most one pattern");
        return kUsageError;
    }
    auto opened = openImageOrReport(run);
    if (!opened) return kRuntimeFailed;
    const std::string pattern = run.args.empty() ? "" : run.args.front();
    // Writes below the current folder. Each path is printed once its entry is done, so after a
    // failure the output shows what was written.
    auto extracted = extractImage(opened->image->fs(), "squashfs-root", pattern,
                                  [](const std::string& path) { std::printf("squashfs-root/%s\n", path.c_str()); });
    if (!extracted) {
        report(extracted.error());
        return kRuntimeFailed;
    }
    return 0;
}

int mountOnly(const Invocation& run) {
    auto opened = openImageOrReport(run);
    if (!opened) return kRuntimeFailed;
    auto mounted = mountOrReport(*opened);
    if (!mounted) return kRuntimeFailed;
    std::printf("%s\n", mounted->mountPoint.c_str());
    // A piped stdout is buffered, and the wait below would keep the path from a reading script
    // until the end.
    std::fflush(stdout);
    // On return the locals go in reverse order: mounted first, which stops the serving thread,
    // then the image it was reading.
    waitForStopRequest();
    return 0;
}

// Needs only the ELF header, so it answers without checking the image. With section headers at
// 200000, 30 of them at 64 bytes each, it prints 201920.
int printOffset(const Invocation& run) {
    auto file = openFileOrReport(run);
    if (!file) return kRuntimeFailed;
    std::printf("%llu\n", static_cast<unsigned long long>(file->elf.imageOffset()));
    return 0;
}

// Reads the file named in run, so with TARGET_APPIMAGE set the answer is about that file. A
// zero-filled or absent section gives an empty line and code 0.
int printSection(const Invocation& run, const char* section) {
    auto file = openFileOrReport(run);
    if (!file) return kRuntimeFailed;
    auto text = sectionText(*file, section);
    if (!text) {
        report(text.error());
        return kRuntimeFailed;
    }
    std::printf("%s\n", text->c_str());
    return 0;
}

int printVersion(const Invocation&) {
    std::printf("kivo-appimage-runtime %s (AppImage type 2)\n", KIVO_RUNTIME_VERSION);
    return 0;
}

int printHelp(const Invocation& run) {
    std::printf(
        "Usage: %s [--appimage-OPTION | ARGUMENTS...]\n"
        "Runs the program inside this AppImage with the ARGUMENTS given. Options answered by the runtime itself:\n"
        "  --appimage-extract [PATTERN]    write the contents (or the paths matching PATTERN) to ./squashfs-root\n"
        "  --appimage-extract-and-run ...  run without FUSE from a temporary copy (also APPIMAGE_EXTRACT_AND_RUN=1)\n"
        "  --appimage-mount                mount the contents, print the mount point, wait for Ctrl+C\n"
        "  --appimage-offset               print the byte offset of the contents in the file\n"
        "  --appimage-updateinformation    print the update information\n"
        "  --appimage-signature            print the signature\n"
        "  --appimage-version              print the runtime's version\n"
        "  --appimage-help                 print this help\n",
        run.argv0.c_str());
    return 0;
}

struct Option {
    std::string_view name;
    int (*answer)(const Invocation&);
};

// Names are compared whole, so --appimage-extract does not catch --appimage-extract-and-run and
// the order is free.
constexpr Option kOptions[] = {
    {"--appimage-extract", extract},
    {"--appimage-extract-and-run", extractAndRun},
    {"--appimage-mount", mountOnly},
    {"--appimage-offset", printOffset},
    {"--appimage-updateinformation", [](const Invocation& run) { return printSection(run, ".upd_info"); }},
    {"--appimage-signature", [](const Invocation& run) { return printSection(run, ".sha256_sig"); }},
    {"--appimage-version", printVersion},
    {"--appimage-help", printHelp},
};

int runtimeMain(int argc, char** argv) {
    // Comes first because threads inherit the signal mask: the FUSE serving thread must start with
    // these signals already blocked.
    blockRuntimeSignals();
    Invocation run;
    run.argv0 = argc > 0 ? argv[0] : "";
    run.filePath = appImageFilePath();
    if (argc > 1) run.args.assign(argv + 1, argv + argc);
    // Only the first argument can be a runtime option; the same text later on goes to the payload.
    // An unknown --appimage- name is an error and is not passed on.
    if (!run.args.empty() && run.args.front().starts_with("--appimage-")) {
        const std::string option = run.args.front();
        run.args.erase(run.args.begin());
        for (const Option& known : kOptions)
            if (known.name == option) return known.answer(run);
        report("unknown option " + option + " (see --appimage-help)");
        return kUsageError;
    }
    const char* extractFlag = std::getenv("APPIMAGE_EXTRACT_AND_RUN");
    // Only the exact value 1 counts; yes or true mounts as usual. An --appimage- option has
    // already been answered by now.
    if (extractFlag != nullptr && std::string_view(extractFlag) == "1") return extractAndRun(run);
    return runMounted(run);
}

}  // namespace
}  // namespace kivo::appimage

int main(int argc, char** argv) { return kivo::appimage::runtimeMain(argc, argv); }
