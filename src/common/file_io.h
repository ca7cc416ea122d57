// Small POSIX file helpers with errors as values; the error text is the
// operating system's message (strerror).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kivo {

// The operating system's message for `error` (an errno value).
Error systemError(int error);

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

// Writes all of `size` bytes, retrying short and interrupted writes.
Status writeAll(int fd, const void* data, std::size_t size);

// Flushes a directory's entries (a rename or a new name in it) to disk;
// best effort, as some file systems refuse it.
void syncDirectory(const std::string& path);

// Writes `text` as the file at `path`, all or nothing: it goes to a
// temporary file beside the target, is flushed to disk and then renamed
// over the old file, so a crash, a kill or a full disk leaves either the
// complete old file or the complete new one, never a part of either. The
// missing directories are created (0777 before the umask). The temporary
// name is fixed, so a write cut short is cleaned up by the next one; writers
// of one path must therefore take turns.
Status writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace kivo
