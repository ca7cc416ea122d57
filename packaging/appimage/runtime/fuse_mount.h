// A read-only FUSE mount of a SquashFS image, served by libsquashfuse's
// low-level operations on a thread of its own.
//
//   if (auto usable = fuseUsable(); !usable) ...   // one line for the user
//   auto mount = FuseMount::start(*image, "/tmp/.mount_KivoabXYZ12", "Kivo.AppImage");
//   ... run the payload ...
//   mount->reset();   // detach, stop the thread, end the session
//
// Threading: start() and the destructor run on the caller's thread; the
// serving thread is the only user of the image while mounted, because
// libsquashfuse is not thread-safe. The caller blocks the signals it wants
// to handle before start(), so the serving thread never takes them.
#pragma once

#include "squashfs_image.h"
#include "unique_fd.h"

#include "common/result.h"

#include <memory>
#include <string>
#include <thread>

struct fuse_session;

namespace kivo::appimage {

// Whether FUSE can be tried at all: /dev/fuse is there and is the FUSE device.
// The error says why not, in the user's words.
Status fuseUsable();

class FuseMount {
public:
    // An error here means FUSE cannot be used (the mount failed).
    static Result<std::unique_ptr<FuseMount>> start(SquashfsImage& image, const std::string& mountPoint, const std::string& sourceName);
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

private:
    FuseMount() = default;
    void serve();

    std::string mountPoint_;
    fuse_session* session_ = nullptr;
    UniqueFd stopEvent_;
    std::thread server_;
};

// Detaches a mount now, even while something still uses it: umount2 with
// MNT_DETACH as root, `fusermount3 -u -z` otherwise.
Status detachMount(const std::string& mountPoint);

}  // namespace kivo::appimage
