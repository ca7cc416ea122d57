// Writes the files of a SquashFS image into a folder: directories, regular
// files, symbolic links and FIFOs with their permission bits (set-user and
// set-group bits dropped). Used by --appimage-extract and by
// extract-and-run.
//
//   extractImage(image->fs(), "squashfs-root", "usr/bin/*",
//                [](const std::string& path) { std::puts(path.c_str()); });
//
// An entry is written when the pattern (fnmatch without flags, on the path
// relative to the image root) matches it or one of the folders above it; an
// empty pattern takes everything. Folders above a match are made as needed.
#pragma once

#include "squashfuse_api.h"

#include "common/result.h"

#include <functional>
#include <string>

namespace kivo::appimage {

Status extractImage(sqfs* fs, const std::string& targetDir, const std::string& pattern,
                    const std::function<void(const std::string& relativePath)>& onWritten);

// Removes a folder tree that extract-and-run made, also when the payload or
// the image left folders without write permission in it.
void removeTree(const std::string& dir);

}  // namespace kivo::appimage
