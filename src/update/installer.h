// Installing a downloaded and verified update over the running installation:
// an AppImage replaces its own file; a deb or rpm goes to the system's
// package manager with elevated rights.
//
//   auto done = installUpdate(bytes, kind, {.target = "/home/ann/Apps/KIVO.AppImage"});
//   if (!done) show(done.error());
//
// Blocking: file work and child processes run on the calling worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/package_kind.h"
#include "common/result.h"

namespace kivo {

struct InstallPlaces {
    // The file an AppImage install replaces (the running executable for a
    // deb or rpm, whose directory is the last place for temporary files).
    std::string target;
    // Where temporary directories may go, in order; empty: the system's
    // temporary directory, the user's cache directory, the target's directory.
    std::vector<std::string> candidates;
};

// The candidate directories for `target`, in the order they are tried.
std::vector<std::string> installCandidateDirectories(const std::string& target);

// Removes what installs that were killed before they finished left in the
// candidate directories and beside the target: the temporary folders and the
// half-written new AppImage, which no later install would use. Those of an
// install still running, in this process or another, are left alone. Every
// install calls it first, so killed installs never pile up.
void removeLeftoversOfKilledInstalls(const InstallPlaces& places);

// "!<arch>\ndebian-binary" at the start of more than 20 bytes.
bool looksLikeDeb(std::span<const std::uint8_t> bytes);
// ED AB EE DB at the start of more than 96 bytes.
bool looksLikeRpm(std::span<const std::uint8_t> bytes);

// Dispatches on the package kind: deb and rpm (after their magic check,
// "invalid updater binary format" otherwise) to the package manager, every
// other kind to the AppImage procedure.
Status installUpdate(std::span<const std::uint8_t> bytes, const std::optional<PackageKind>& kind,
                     const InstallPlaces& places);

// Replaces the AppImage at places.target. P is never missing or half
// written: the new program is written beside it, flushed and renamed over
// it in one step; a backup in a private temporary directory on the same
// file system restores it if anything fails.
//   bytes: a gzip-compressed tar (the first entry ending in ".AppImage",
//   with its permission bits) or the AppImage itself (keeping P's bits);
//   either way without write permission for the group and others.
Status installAppImage(std::span<const std::uint8_t> bytes, const InstallPlaces& places);

// Writes the package to a temporary directory and has `command option
// package` run with elevated rights: through pkexec, or with a password asked
// through zenity or kdialog and given to sudo -S, or through plain sudo. What
// runs elevated is a fixed script (/bin/sh -c) that installs a copy of the
// package in a root-only folder under /var/tmp, and only when the copy's
// SHA-256 is that of `bytes`: a package swapped in the user's folder meanwhile
// is never installed.
Status installWithPackageManager(std::span<const std::uint8_t> bytes, const std::string& command,
                                 const std::string& option, const std::string& extension,
                                 const InstallPlaces& places);

}  // namespace kivo
