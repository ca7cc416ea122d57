#include "fuse_mount.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kivo::appimage {
namespace {

// libfuse reports mount failures on stderr by itself; the runtime says in one
// line of its own what failed and what to do instead.
void dropFuseLog(enum fuse_log_level, const char*, va_list) {}

fuse_lowlevel_ops squashfsOperations() {
    fuse_lowlevel_ops ops{};
    ops.lookup = sqfs_ll_op_lookup;
    ops.forget = sqfs_ll_op_forget;
    ops.getattr = sqfs_ll_op_getattr;
    ops.readlink = sqfs_ll_op_readlink;
    ops.open = sqfs_ll_op_open;
    ops.read = sqfs_ll_op_read;
    ops.release = sqfs_ll_op_release;
    ops.opendir = sqfs_ll_op_opendir;
    ops.readdir = sqfs_ll_op_readdir;
    ops.releasedir = sqfs_ll_op_releasedir;
    ops.statfs = stfs_ll_op_statfs;
    ops.getxattr = sqfs_ll_op_getxattr;
    ops.listxattr = sqfs_ll_op_listxattr;
    ops.create = sqfs_ll_op_create;
    return ops;
}

// Mount options are comma-separated with backslash escapes; a name with
// either is shown with '_' instead.
std::string optionSafe(std::string text) {
    for (char& c : text)
        if (c == ',' || c == '\\') c = '_';
    return text;
}

int runAndWait(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Status fuseUsable() {
    struct stat info {};
    if (::stat("/dev/fuse", &info) != 0) return makeError("/dev/fuse: " + std::string(std::strerror(errno)));
    // 10:229 is the FUSE device; anything else there (a bind-mounted
    // /dev/null in a sandbox, say) cannot be mounted through.
    if (!S_ISCHR(info.st_mode) || major(info.st_rdev) != 10 || minor(info.st_rdev) != 229) return makeError("/dev/fuse is not the FUSE device");
    // Whether it opens is not asked here: a user who may not open it can
    // still mount through the set-user-ID fusermount3, which opens it as root.
    return {};
}

Result<std::unique_ptr<FuseMount>> FuseMount::start(SquashfsImage& image, const std::string& mountPoint, const std::string& sourceName) {
    fuse_set_log_func(dropFuseLog);
    std::unique_ptr<FuseMount> mount(new FuseMount());
    mount->mountPoint_ = mountPoint;
    const std::string options = "ro,nodev,fsname=" + optionSafe(sourceName) + ",subtype=appimage";
    std::vector<std::string> args = {"kivo-appimage-runtime", "-o", options};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    fuse_args fuseArgs = FUSE_ARGS_INIT(int(argv.size()), argv.data());
    const fuse_lowlevel_ops ops = squashfsOperations();
    mount->session_ = fuse_session_new(&fuseArgs, &ops, sizeof(ops), image.ll());
    fuse_opt_free_args(&fuseArgs);
    if (mount->session_ == nullptr) return makeError("the FUSE session could not be set up");
    if (fuse_session_mount(mount->session_, mountPoint.c_str()) != 0) {
        fuse_session_destroy(mount->session_);
        mount->session_ = nullptr;
        // libfuse's own reason went to the dropped log; a device that does
        // not open is the usual one and worth naming.
        UniqueFd probe(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
        if (!probe.valid()) return makeError("/dev/fuse: " + std::string(std::strerror(errno)));
        return makeError("mounting the image failed");
    }
    // The payload must not hold the FUSE connection: a leftover copy of the
    // descriptor would keep a dead runtime's mount half alive.
    const int fuseFd = fuse_session_fd(mount->session_);
    ::fcntl(fuseFd, F_SETFD, ::fcntl(fuseFd, F_GETFD) | FD_CLOEXEC);
    mount->stopEvent_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
    mount->server_ = std::thread([raw = mount.get()] { raw->serve(); });
    return mount;
}

// fuse_session_loop blocks in read(); polling the device together with an
// event descriptor lets the owner stop the loop even while a detached mount
// still has users.
//
// The device is read here, not through fuse_session_receive_buf: that one
// writes "fuse: reading device: ..." to standard error for every way a
// connection can end but ENODEV, and the connection ending under a read as
// the mount goes away at exit is normal (a loaded machine showed it as
// ECONNABORTED). Any such end simply ends the loop.
void FuseMount::serve() {
    const int fuseFd = fuse_session_fd(session_);
    pollfd watched[2] = {{fuseFd, POLLIN, 0}, {stopEvent_.get(), POLLIN, 0}};
    // libfuse's own size: room for the largest write the session lets the
    // kernel send (256 pages) and a page for the request's header. The
    // kernel refuses (EINVAL) a read into less than that, so a larger
    // limit grows it.
    std::vector<char> buffer(256 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + 4096);
    constexpr std::size_t kMaxBuffer = 64u << 20;
    constexpr std::size_t kRequestHeader = 40;  // struct fuse_in_header
    while (!fuse_session_exited(session_)) {
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (watched[1].revents != 0) break;
        if (watched[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        if (!(watched[0].revents & POLLIN)) continue;
        const ssize_t received = ::read(fuseFd, buffer.data(), buffer.size());
        if (received < 0) {
            // ENOENT: the request was interrupted and withdrawn before it was read.
            if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
            if (errno == EINVAL && buffer.size() < kMaxBuffer) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            break;
        }
        if (static_cast<std::size_t>(received) < kRequestHeader) break;
        fuse_buf request{};
        request.size = static_cast<std::size_t>(received);
        request.mem = buffer.data();
        fuse_session_process_buf(session_, &request);
    }
}

FuseMount::~FuseMount() {
    if (session_ == nullptr) return;
    (void)detachMount(mountPoint_);
    const std::uint64_t one = 1;
    if (stopEvent_.valid()) (void)!::write(stopEvent_.get(), &one, sizeof(one));
    if (server_.joinable()) server_.join();
    // The mount is already detached; destroying the session closes the
    // device, which ends the connection for any lingering user.
    fuse_session_destroy(session_);
}

Status detachMount(const std::string& mountPoint) {
    if (::geteuid() == 0) {
        if (::umount2(mountPoint.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT)
            return makeError("cannot unmount " + mountPoint + ": " + std::strerror(errno));
        return {};
    }
    if (runAndWait({"fusermount3", "-u", "-q", "-z", "--", mountPoint}) != 0) return makeError("fusermount3 could not unmount " + mountPoint);
    return {};
}

}  // namespace kivo::appimage
