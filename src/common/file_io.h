// Small POSIX file helpers with errors as values; the error text is the
// operating system's message (strerror).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kivo {

// The operating system's message for `error` (an errno value).
Error systemError(int error);

// The whole file, or none when it cannot be opened or read.
std::optional<std::string> readWholeFile(const std::string& path);

// The whole of a regular file of at most `maxBytes`; none when it cannot be
// opened or read, is larger, or is no regular file (a FIFO there is never
// waited on, a device never read).
std::optional<std::string> readRegularFile(const std::string& path, std::size_t maxBytes);

// A regular file of at most `maxBytes` named by someone the program does not
// trust (the page), read only when it lies inside one of `folders`: the
// absolute `path` is opened without reading, the kernel's own name for what
// it opened (every link and ".." resolved) is checked against the folders'
// canonical forms, and only then is that same open file read, so a link
// inside a folder cannot lead outside it. FIFOs, devices and directories are
// never opened for reading, so none of them can block or feed the reader.
// None for every refusal alike (relative, outside, missing, no regular file,
// too big, unreadable): the caller's one text must not tell whether a path
// exists.
std::optional<std::string> readFileWithin(const std::string& path, const std::vector<std::string>& folders,
                                          std::size_t maxBytes);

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
