// Small POSIX file helpers with errors as values; the error text is the
// operating system's message (strerror).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kivo {

// Writes all of `size` bytes, retrying short and interrupted writes.
Status writeAll(int fd, const void* data, std::size_t size);

// Creates `path` and its missing parents with `mode` (before the umask).
Status makeDirectories(const std::string& path, mode_t mode);

// Flushes a directory's entries (a rename or a new name in it) to disk;
// best effort, as some file systems refuse it.
void syncDirectory(const std::string& path);

// The directory part of `path` ("." for a bare name, "/" at the root).
std::string parentDirectory(const std::string& path);

// Writes `text` as the file at `path`, all or nothing: it goes to a
// temporary file beside the target, is flushed to disk and then renamed
// over the old file, so a crash, a kill or a full disk leaves either the
// complete old file or the complete new one, never a part of either. The
// missing directories are created (0777 before the umask). The temporary
// name is fixed, so a write cut short is cleaned up by the next one; writers
// of one path must therefore take turns.
Status writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace kivo
