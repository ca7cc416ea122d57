// The runtime's private folders in TMPDIR: the mount point of a running
// AppImage (".mount_" + six characters of its file name + six random ones),
// the folder extract-and-run uses, and the clearing of mount points that a
// killed runtime left behind.
//
//   clearStaleMounts(tempDir());
//   auto dir = makePrivateDir(tempDir(), mountDirPrefix("Kivo 1.0.AppImage"));
//   // -> "/tmp/.mount_Kivo_1aB3xYz", mode 0700
#pragma once

#include "common/result.h"

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace kivo::appimage {

// ${TMPDIR:-/tmp}
std::string tempDir();

// ".mount_" + the first six characters of the file name, each outside
// [A-Za-z0-9._-] as '_'.
std::string mountDirPrefix(std::string_view appImageFileName);
std::string extractDirPrefix(std::string_view appImageFileName);

// mkdtemp(dir/prefix + "XXXXXX"): a new folder of mode 0700.
Result<std::string> makePrivateDir(const std::string& dir, const std::string& prefix);

// The FUSE mount points of this user directly in tempDir named .mount_*,
// from the text of /proc/self/mountinfo (octal escapes decoded).
std::vector<std::string> runtimeMountPoints(std::string_view mountinfo, std::string_view tempDir, uid_t uid);

// Detaches and removes those of them whose FUSE endpoint is dead (stat gives
// ENOTCONN). Live mounts and plain folders are another runtime's: left alone.
void clearStaleMounts(const std::string& tempDir);

}  // namespace kivo::appimage
