#include "update/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "common/ascii_text.h"
#include "common/file_io.h"
#include "common/path_text.h"
#include "common/unique_fd.h"
#include "common/user_dirs.h"
#include "core/child_process.h"

namespace kivo {

namespace {

Error osError(int error = errno) { return systemError(error); }

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// What an install keeps while it runs, by the start of its name (six random
// characters follow): a folder for the backup of the AppImage, a folder for a
// package, and the new AppImage beside the old one.
constexpr std::string_view kBackupFolderPrefix = "lumen_current_app";
std::string packageFolderPrefix(std::string_view extension) { return "lumen_" + std::string(extension) + "_update"; }
std::string newAppImagePrefix(const std::string& target) {
    return "." + std::filesystem::path(target).filename().string() + ".update-";
}

// An install keeps a lock (flock) on each of its temporary files and folders
// for as long as it uses them. The kernel drops the lock when the process
// ends, however it ends, so the next install tells what a killed one left
// (unlocked) from what a running one, in this process or another, still
// uses (locked), without trusting process ids or the clock.
bool tryInstallLock(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Makes a temporary folder (mkdtemp) or file (mkstemp, open for writing)
// from `pattern` and locks it. The clean-up of another install may take it
// in the moment between the two, as it is unlocked then, so the lock counts
// only if the name still leads to what was locked; otherwise it is made anew.
// Where the file system has no locks the clean-up cannot take it either.
Result<UniqueFd> makeLocked(std::string& pattern, bool folder) {
    const std::string original = pattern;
    for (int attempt = 0; attempt < 16; ++attempt) {
        pattern = original;
        UniqueFd fd;
        if (folder) {
            if (!mkdtemp(pattern.data())) return osError();
            fd = UniqueFd(open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() < 0 && errno == ENOENT) continue;
        } else {
            fd = UniqueFd(mkostemp(pattern.data(), O_CLOEXEC));
        }
        if (fd.get() < 0) return osError();
        if (!tryInstallLock(fd.get())) {
            if (errno == EWOULDBLOCK) continue;  // a clean-up holds it and removes it
            return fd;
        }
        struct stat held{}, named{};
        if (fstat(fd.get(), &held) == 0 && lstat(pattern.c_str(), &named) == 0 && sameFile(held, named)) return fd;
    }
    return makeError("failed to lock a temporary file");
}

// Removes the files in a folder (the installers put no deeper levels there).
void removeFilesIn(int folder) {
    DIR* dir = fdopendir(fcntl(folder, F_DUPFD_CLOEXEC, 0));
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(dir);
    for (const auto& name : names) unlinkat(folder, name.c_str(), 0);
}

// A locked temporary folder of this install, removed with the files in it
// when it goes out of scope, whatever the outcome.
class TemporaryDirectory {
public:
    static Result<TemporaryDirectory> make(const std::string& parent, std::string_view prefix) {
        std::string path = parent + "/" + std::string(prefix) + "XXXXXX";
        auto locked = makeLocked(path, true);
        if (!locked) return std::move(locked).takeError();
        return TemporaryDirectory(std::move(path), std::move(*locked));
    }
    TemporaryDirectory(TemporaryDirectory&& other) noexcept
        : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
    TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
    ~TemporaryDirectory() {
        if (path_.empty()) return;
        // Still locked while it goes, so no other clean-up reaches into it.
        removeFilesIn(lock_.get());
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    TemporaryDirectory(std::string path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    std::string path_;
    UniqueFd lock_;
};

// Removes the entry `name` of `parent` if it is a file or folder (`folder`)
// of this user that no running install holds.
void removeIfLeftOver(int parent, const std::string& name, bool folder) {
    const UniqueFd fd(openat(parent, name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
    struct stat held{}, named{};
    if (fd.get() < 0 || fstat(fd.get(), &held) != 0 || held.st_uid != geteuid()) return;
    if (folder ? !S_ISDIR(held.st_mode) : !S_ISREG(held.st_mode)) return;
    if (!tryInstallLock(fd.get())) return;
    // While the lock is held nobody else removes or makes this name, so a
    // name that still leads to the locked entry can go.
    if (fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(held, named)) return;
    if (folder) removeFilesIn(fd.get());
    unlinkat(parent, name.c_str(), folder ? AT_REMOVEDIR : 0);
}

std::vector<std::string> candidateDirectories(const InstallPlaces& places) {
    return places.candidates.empty() ? installCandidateDirectories(places.target) : places.candidates;
}

bool hasInstallName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (const char c : name.substr(prefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

Status copyFile(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return osError();
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (out < 0) {
        const int error = errno;
        close(in);
        return osError(error);
    }
    Status result;
    std::uint8_t buffer[1 << 16];
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result = osError();
            break;
        }
        if (got == 0) break;
        if (result = writeAll(out, buffer, static_cast<std::size_t>(got)); !result) break;
    }
    close(in);
    if (close(out) != 0 && result) result = osError();
    return result;
}

bool isGzip(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0x1F && bytes[1] == 0x8B && bytes[2] == 0x08;
}


struct ArchiveFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Unpacks the first entry of a gzip-compressed tar whose name ends in
// ".AppImage" into `fd`; its permission bits when found, none when no
// entry matches.
Result<std::optional<mode_t>> unpackAppImage(std::span<const std::uint8_t> bytes, int fd) {
    std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
    if (!reader) return makeError("failed to create the archive reader");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return makeError(archive_error_string(reader.get()) ? archive_error_string(reader.get()) : "unreadable archive");
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) return std::optional<mode_t>();
        if (next == ARCHIVE_FATAL) return makeError(archive_error_string(reader.get()));
        if (next != ARCHIVE_OK && next != ARCHIVE_WARN) continue;  // an unreadable entry is skipped
        const char* name = archive_entry_pathname(entry);
        if (!name || pathExtension(name) != "AppImage" || archive_entry_filetype(entry) != AE_IFREG) continue;
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        off_t written = 0;
        for (;;) {
            const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (read == ARCHIVE_EOF) break;
            if (read < ARCHIVE_WARN) return makeError(archive_error_string(reader.get()));
            if (offset > written && ftruncate(fd, offset) != 0) return osError();  // a sparse hole
            if (lseek(fd, offset, SEEK_SET) < 0) return osError();
            if (auto put = writeAll(fd, static_cast<const std::uint8_t*>(block), size); !put)
                return std::move(put).takeError();
            written = offset + static_cast<off_t>(size);
        }
        return std::optional<mode_t>(archive_entry_perm(entry) & 0777);
    }
}

// The package manager's steps share our standard streams, so that pkexec
// and sudo can ask on the terminal the program was started from.
ChildRun inheritingStreams() {
    ChildRun run;
    run.in = run.out = run.err = ChildStream::Inherit;
    return run;
}

// The password typed into the desktop's own dialog, if any.
std::optional<std::string> askPassword() {
    const std::vector<std::vector<std::string>> dialogs = {
        {"zenity", "--password", "--title=Authentication Required", "--text=Enter your password to install the update:"},
        {"kdialog", "--password", "Enter your password to install the update:"}};
    ChildRun readAnswer = inheritingStreams();
    readAnswer.out = ChildStream::Pipe;
    for (const auto& dialog : dialogs) {
        auto run = runChild(dialog, readAnswer);
        if (run && run->status == 0) {
            // Read leniently: bytes that are not UTF-8 are the user's business.
            std::string password(trimAsciiSpace(run->output));
            explicit_bzero(run->output.data(), run->output.size());
            return password;
        }
    }
    return std::nullopt;
}

// What the package manager runs with elevated rights, as `sh -c` with the
// values as positional parameters (never part of the script's text): the
// verified package is copied into a folder of root's own, checked against
// the hash of the bytes that were verified, and only that copy is installed.
// The package we wrote lies in a folder of the user's, where any process of
// the user may swap it before the privileged step reads it; the copy is out
// of their reach, so what is installed is exactly what was verified, or
// nothing. head -c bounds the copy by the package's size, whatever the path
// has come to name. The folder goes whatever the outcome; the package
// manager's exit status is the step's.
//   $1 SHA-256 (hex) of the verified bytes  $2 their size  $3 the package
//   $4... the package manager and its option
constexpr const char* kPrivilegedInstallScript = R"script(set -u
hash=$1 size=$2 package=$3
shift 3
umask 077
dir=$(mktemp -d /var/tmp/kivo-update.XXXXXXXXXX) || exit 1
copy=$dir/${package##*/}
if head -c "$size" -- "$package" > "$copy" && [ "$(sha256sum < "$copy")" = "$hash  -" ]; then
    "$@" "$copy"
    status=$?
else
    echo "The update package changed after it was verified; nothing was installed." >&2
    status=1
fi
rm -rf -- "$dir"
exit "$status"
)script";

std::string sha256Hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

}  // namespace

void removeLeftoversOfKilledInstalls(const InstallPlaces& places) {
    std::vector<std::string> dirs = candidateDirectories(places);
    if (std::ranges::find(dirs, parentOf(places.target)) == dirs.end()) dirs.push_back(parentOf(places.target));
    const std::string folderPrefixes[] = {std::string(kBackupFolderPrefix), packageFolderPrefix("deb"),
                                          packageFolderPrefix("rpm")};
    const std::string filePrefix = newAppImagePrefix(places.target);
    for (const auto& path : dirs) {
        DIR* dir = opendir(path.c_str());
        if (!dir) continue;
        std::vector<std::pair<std::string, bool>> found;  // name, whether a folder
        while (dirent* entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (hasInstallName(name, filePrefix)) found.emplace_back(name, false);
            for (const auto& prefix : folderPrefixes)
                if (hasInstallName(name, prefix)) found.emplace_back(name, true);
        }
        for (const auto& [name, folder] : found) removeIfLeftOver(dirfd(dir), name, folder);
        closedir(dir);
    }
}

std::vector<std::string> installCandidateDirectories(const std::string& target) {
    std::vector<std::string> dirs{temporaryDirectory()};
    if (auto cache = userCacheDirectory()) dirs.push_back(*cache);
    dirs.push_back(parentOf(target));
    return dirs;
}

bool looksLikeDeb(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view kMagic = "!<arch>\ndebian-binary";
    return bytes.size() > 20 && bytes.size() >= kMagic.size() &&
           std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) == 0;
}

bool looksLikeRpm(std::span<const std::uint8_t> bytes) {
    return bytes.size() > 96 && bytes[0] == 0xED && bytes[1] == 0xAB && bytes[2] == 0xEE && bytes[3] == 0xDB;
}

Status installUpdate(std::span<const std::uint8_t> bytes, const std::optional<PackageKind>& kind,
                     const InstallPlaces& places) {
    if (kind == PackageKind::Deb) {
        if (!looksLikeDeb(bytes)) return makeError("invalid updater binary format");
        return installWithPackageManager(bytes, "dpkg", "-i", "deb", places);
    }
    if (kind == PackageKind::Rpm) {
        if (!looksLikeRpm(bytes)) return makeError("invalid updater binary format");
        return installWithPackageManager(bytes, "rpm", "-U", "rpm", places);
    }
    return installAppImage(bytes, places);
}

Status installAppImage(std::span<const std::uint8_t> bytes, const InstallPlaces& places) {
    removeLeftoversOfKilledInstalls(places);
    const std::string& target = places.target;
    struct stat original{};
    if (stat(target.c_str(), &original) != 0) return osError();

    // A private directory on the AppImage's own file system holds the backup.
    std::optional<TemporaryDirectory> backupDirectory;
    for (const auto& dir : candidateDirectories(places)) {
        auto made = TemporaryDirectory::make(dir, kBackupFolderPrefix);
        if (!made) return std::move(made).takeError();
        struct stat info{};
        if (stat(made->path().c_str(), &info) == 0 && info.st_dev == original.st_dev) {
            backupDirectory.emplace(std::move(*made));
            break;
        }
    }
    if (!backupDirectory) return makeError("temp directory is not on the same mount point as the AppImage");
    const std::string& chosen = backupDirectory->path();
    if (chmod(chosen.c_str(), 0700) != 0) return osError();
    struct stat current{};
    if (stat(target.c_str(), &current) != 0) return osError();
    const mode_t keptBits = current.st_mode & 0777;
    const std::string backup = chosen + "/current_app.AppImage";
    // The old program stays at its place: the backup is a second name for
    // it, or a copy where the file system has no hard links.
    if (link(target.c_str(), backup.c_str()) != 0)
        if (auto copied = copyFile(target, backup); !copied) return copied;

    // The new program is written next to the old one and renamed over it.
    std::string next = parentOf(target) + "/" + newAppImagePrefix(target) + "XXXXXX";
    auto made = makeLocked(next, false);
    if (!made) return std::move(made).takeError();
    // The lock stays with a second descriptor until the rename has taken the
    // name, past the close below that reports the last write errors.
    const int fd = made->release();  // closed below, where its errors count
    const UniqueFd heldUntilRenamed(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (heldUntilRenamed.get() < 0) {
        const int error = errno;
        close(fd);
        unlink(next.c_str());
        return osError(error);
    }
    auto fail = [&](Error error) -> Status {
        unlink(next.c_str());
        struct stat now{};
        // Only a missing program needs the backup back: the rename is the
        // last step, so before it the old program is still there.
        if (stat(target.c_str(), &now) != 0 && rename(backup.c_str(), target.c_str()) != 0) return osError();
        return error;
    };
    mode_t bits = keptBits;
    if (isGzip(bytes)) {
        auto unpacked = unpackAppImage(bytes, fd);
        if (!unpacked || !*unpacked) {
            close(fd);
            return fail(unpacked ? makeError("binary for the current target not found in the archive")
                                 : std::move(unpacked).takeError());
        }
        bits = **unpacked;
    } else if (auto written = writeAll(fd, bytes.data(), bytes.size()); !written) {
        close(fd);
        return fail(std::move(written).takeError());
    }
    // Whatever the archive or the old file says, the new program is never
    // writable by the group or others: whoever could write it could put
    // their code into the user's next start.
    if (fchmod(fd, bits & 0755) != 0 || fsync(fd) != 0) {
        const int error = errno;
        close(fd);
        return fail(osError(error));
    }
    if (close(fd) != 0) return fail(osError());
    if (rename(next.c_str(), target.c_str()) != 0) return fail(osError());
    // The rename itself reaches the disk with its directory.
    syncDirectory(parentOf(target));
    return {};
}

Status installWithPackageManager(std::span<const std::uint8_t> bytes, const std::string& command,
                                 const std::string& option, const std::string& extension,
                                 const InstallPlaces& places) {
    removeLeftoversOfKilledInstalls(places);
    std::optional<TemporaryDirectory> directory;
    std::string package;
    for (const auto& dir : candidateDirectories(places)) {
        auto made = TemporaryDirectory::make(dir, packageFolderPrefix(extension));
        if (!made) continue;
        const std::string file = made->path() + "/package." + extension;
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        bool written = fd >= 0 && writeAll(fd, bytes.data(), bytes.size());
        if (fd >= 0 && close(fd) != 0) written = false;
        if (written) {
            directory.emplace(std::move(*made));
            package = file;
            break;
        }
    }
    if (!directory) return makeError("failed to create temporary directory");

    const std::vector<std::string> privileged = {"/bin/sh", "-c", kPrivilegedInstallScript, "kivo-update-install",
                                                 sha256Hex(bytes), std::to_string(bytes.size()), package, command,
                                                 option};
    auto elevated = [&](std::vector<std::string> elevation) {
        elevation.insert(elevation.end(), privileged.begin(), privileged.end());
        return elevation;
    };
    if (auto run = runChild(elevated({"pkexec"}), inheritingStreams()); run && run->status == 0) return {};
    if (std::optional<std::string> password = askPassword()) {
        std::string line = *password + "\n";
        ChildRun fedPassword;
        fedPassword.in = fedPassword.out = fedPassword.err = ChildStream::Pipe;
        fedPassword.input = line;
        auto run = runChild(elevated({"sudo", "-S"}), fedPassword);
        explicit_bzero(line.data(), line.size());
        explicit_bzero(password->data(), password->size());
        if (!run) return std::move(run).takeError();
        if (run->status == 0) return {};
    }
    auto run = runChild(elevated({"sudo"}), inheritingStreams());
    if (!run) return std::move(run).takeError();
    if (run->status != 0) return makeError("Failed to install package");
    return {};
}

}  // namespace kivo
