// The SquashFS image of an AppImage, opened through libsquashfuse: the core
// reader for extraction, and the low-level FUSE state (sqfs_ll) for mounting.
//
//   auto image = SquashfsImage::open(file.path, file.elf.imageOffset());
//   extractImage(image->fs(), ...);   or   FuseMount::start(**image, ...)
//
// libsquashfuse is not thread-safe: one thread at a time uses an image (the
// FUSE thread while mounted).
#pragma once

#include "squashfuse_api.h"
#include "unique_fd.h"

#include "common/result.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kivo::appimage {

class SquashfsImage {
public:
    // Opens `path` (named `name` in messages) with the image at `offset`.
    static Result<std::unique_ptr<SquashfsImage>> open(const std::string& path, const std::string& name, std::uint64_t offset);
    ~SquashfsImage();
    SquashfsImage(const SquashfsImage&) = delete;
    SquashfsImage& operator=(const SquashfsImage&) = delete;

    sqfs* fs() { return &ll_.fs; }
    sqfs_ll* ll() { return &ll_; }

private:
    SquashfsImage() = default;
    UniqueFd fd_;
    sqfs_ll ll_{};
    bool fsReady_ = false;
    bool llReady_ = false;
};

}  // namespace kivo::appimage
