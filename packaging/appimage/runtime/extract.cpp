/*
 * Walks a SquashFS image once and recreates the chosen entries under a target folder. Each path
 * from the traversal is matched against the pattern, checked for names that climb out, given its
 * parent folders and handed to the writer for its type. The writers first remove whatever stands
 * in the way, without following links. New folders stay at mode 0700 during the walk and get their
 * own modes at the end. The first failure stops the work and leaves what was already written.
 */
#include "extract.h"

#include "unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fnmatch.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace kivo::appimage {
namespace {

Error osError(const std::string& what, const std::string& path) { return makeError(what + " " + path + ": " + std::strerror(errno)); }

// The folders above the path are tried first, then the path itself: for usr/bin/app the pattern is
// held against usr, usr/bin and usr/bin/app. So the pattern usr/bin takes everything below that
// folder. Without flags a * also matches slashes.
bool selected(const std::string& pattern, const std::string& path) {
    if (pattern.empty()) return true;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        if (::fnmatch(pattern.c_str(), path.substr(0, slash).c_str(), 0) == 0) return true;
    return ::fnmatch(pattern.c_str(), path.c_str(), 0) == 0;
}

// Anything not a real folder in the way (a file or a link from an earlier
// extraction) is replaced, so nothing is written through a link.
Status makeFolder(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return {};
        if (::unlink(path.c_str()) != 0) return osError("cannot replace", path);
    }
    if (::mkdir(path.c_str(), 0700) != 0) return osError("cannot make folder", path);
    return {};
}

// Makes room for a new entry: a missing path is success, a folder goes with its contents, and a
// link is removed without touching its target.
Status clearPlace(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {};
    if (S_ISDIR(info.st_mode)) {
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (error) return makeError("cannot replace " + path + ": " + error.message());
    } else if (::unlink(path.c_str()) != 0) {
        return osError("cannot replace", path);
    }
    return {};
}

Status writeFile(sqfs* fs, sqfs_inode& inode, const std::string& path) {
    if (auto cleared = clearPlace(path); !cleared) return cleared;
    // O_EXCL makes the open fail if something is at the path again after clearPlace. The file
    // stays private at 0600 until its contents are complete.
    UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return osError("cannot write", path);
    std::vector<char> buffer(1 << 16);
    const std::uint64_t size = inode.xtra.reg.file_size;
    for (std::uint64_t done = 0; done < size;) {
        sqfs_off_t chunk = sqfs_off_t(std::min<std::uint64_t>(buffer.size(), size - done));
        // chunk goes in as the bytes wanted and comes back as the bytes read: 150000 bytes take
        // reads of 65536, 65536 and 18928. A read of nothing is an error, since the loop would
        // otherwise never end.
        if (sqfs_read_range(fs, &inode, sqfs_off_t(done), &chunk, buffer.data()) != SQFS_OK || chunk <= 0)
            return makeError("cannot read " + path + " from the image");
        for (sqfs_off_t written = 0; written < chunk;) {
            ssize_t n = ::write(out.get(), buffer.data() + written, std::size_t(chunk - written));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return osError("cannot write", path);
            written += n;
        }
        done += std::uint64_t(chunk);
    }
    // fchmod ignores the umask, unlike the mode given to open. The mask 01777 keeps the sticky bit
    // and drops set-user and set-group: 04755 becomes 0755.
    if (::fchmod(out.get(), inode.base.mode & 01777) != 0) return osError("cannot set the mode of", path);
    return {};
}

Status writeLink(sqfs* fs, sqfs_inode& inode, const std::string& path) {
    std::size_t size = 0;
    if (sqfs_readlink(fs, &inode, nullptr, &size) != SQFS_OK) return makeError("cannot read link " + path + " from the image");
    std::string target(size + 1, '\0');
    ++size;
    if (sqfs_readlink(fs, &inode, target.data(), &size) != SQFS_OK) return makeError("cannot read link " + path + " from the image");
    target.resize(std::strlen(target.c_str()));
    // The old entry is cleared only once the link text is read, so a failed read leaves it in
    // place.
    if (auto cleared = clearPlace(path); !cleared) return cleared;
    if (::symlink(target.c_str(), path.c_str()) != 0) return osError("cannot make link", path);
    return {};
}

Status writeFifo(sqfs_inode& inode, const std::string& path) {
    if (auto cleared = clearPlace(path); !cleared) return cleared;
    if (::mkfifo(path.c_str(), inode.base.mode & 0777) != 0) return osError("cannot make FIFO", path);
    return {};
}

// Names come from the image: a name that would leave the target folder is
// refused rather than followed.
bool safeRelativePath(const std::string& path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    // The <= gives a trailing slash one more round: in usr/ the last part starts at 4, the length
    // of the path, is empty and is refused.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string_view part(path.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

class Traversal {
public:
    Traversal() = default;
    ~Traversal() {
        if (open_) sqfs_traverse_close(&trv_);
    }
    Traversal(const Traversal&) = delete;
    Traversal& operator=(const Traversal&) = delete;
    bool open(sqfs* fs) { return open_ = sqfs_traverse_open(&trv_, fs, sqfs_inode_root(fs)) == SQFS_OK; }
    sqfs_traverse& get() { return trv_; }

private:
    sqfs_traverse trv_{};
    bool open_ = false;
};

}  // namespace

Status extractImage(sqfs* fs, const std::string& targetDir, const std::string& pattern,
                    const std::function<void(const std::string& relativePath)>& onWritten) {
    if (auto root = makeFolder(targetDir); !root) return root;
    Traversal traversal;
    if (!traversal.open(fs)) return makeError("cannot read the root folder of the image");
    // Folder modes are set last: a read-only folder must still take its files.
    std::vector<std::pair<std::string, mode_t>> folderModes;
    sqfs_err err = SQFS_OK;
    while (sqfs_traverse_next(&traversal.get(), &err)) {
        sqfs_traverse& trv = traversal.get();
        if (trv.dir_end) continue;
        const std::string relative = trv.path;
        if (!selected(pattern, relative)) continue;
        if (!safeRelativePath(relative)) return makeError("refusing the path \"" + relative + "\" in the image");
        // For usr/bin/app this makes usr and usr/bin. A folder made here that the pattern does not
        // select itself keeps mode 0700.
        for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
            if (auto folder = makeFolder(targetDir + "/" + relative.substr(0, slash)); !folder) return folder;
        sqfs_inode inode{};
        if (sqfs_inode_get(fs, &inode, sqfs_dentry_inode(&trv.entry)) != SQFS_OK) return makeError("cannot read " + relative + " from the image");
        const std::string path = targetDir + "/" + relative;
        const mode_t type = sqfs_mode(inode.base.inode_type);
        Status written;
        if (S_ISDIR(type)) {
            written = makeFolder(path);
            folderModes.emplace_back(path, inode.base.mode & 01777);
        } else if (S_ISREG(type)) {
            written = writeFile(fs, inode, path);
        } else if (S_ISLNK(type)) {
            written = writeLink(fs, inode, path);
        } else if (S_ISFIFO(type)) {
            written = writeFifo(inode, path);
        } else {
            continue;  // device and socket nodes have no meaning outside the image
        }
        if (!written) return written;
        onWritten(relative);
    }
    // The loop ends the same way after the last entry and on a read error; only err tells them
    // apart.
    if (err != SQFS_OK) return makeError("cannot read the folders of the image");
    // The walk gives parents before their children, so going backwards sets the deepest folders
    // first. A parent closed too early could block the chmod of a child.
    for (auto it = folderModes.rbegin(); it != folderModes.rend(); ++it)
        if (::chmod(it->first.c_str(), it->second) != 0) return osError("cannot set the mode of", it->first);
    return {};
}

void removeTree(const std::string& dir) {
    std::error_code error;
    // Each folder is opened up before the iterator steps into it, as the descent happens in
    // increment. Links are skipped because chmod would change what they point to.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error); !error && it != std::filesystem::recursive_directory_iterator();
         it.increment(error))
        if (it->is_directory(error) && !it->is_symlink(error)) ::chmod(it->path().c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    std::filesystem::remove_all(dir, error);
}

}  // namespace kivo::appimage
