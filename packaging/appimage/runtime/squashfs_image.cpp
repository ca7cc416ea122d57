#include "squashfs_image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace kivo::appimage {

Result<std::unique_ptr<SquashfsImage>> SquashfsImage::open(const std::string& path, const std::string& name, std::uint64_t offset) {
    std::unique_ptr<SquashfsImage> image(new SquashfsImage());
    // Our own descriptor (close-on-exec) rather than sqfs_ll_open's, so the
    // payload does not inherit the image file.
    image->fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!image->fd_.valid()) return makeError("cannot open " + name + ": " + std::strerror(errno));
    if (sqfs_init(&image->ll_.fs, image->fd_.get(), std::size_t(offset)) != SQFS_OK)
        return makeError("cannot read the SquashFS image in " + name + " at offset " + std::to_string(offset));
    image->fsReady_ = true;
    if (sqfs_ll_init(&image->ll_) != SQFS_OK) return makeError("cannot index the SquashFS image in " + name);
    image->llReady_ = true;
    return image;
}

SquashfsImage::~SquashfsImage() {
    // sqfs_ll_destroy takes down the core reader with the inode map.
    if (llReady_)
        sqfs_ll_destroy(&ll_);
    else if (fsReady_)
        sqfs_destroy(&ll_.fs);
}

}  // namespace kivo::appimage
