// How this executable was packaged. The program carries a 27-byte marker text:
// a fixed prefix and a three-letter code. The build writes "UNK" as the code;
// the packaging step overwrites those three bytes in the built file (with
// kivo-package-kind), so the answer is read from the program's own bytes at
// run time, never decided at compile time.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace kivo {

enum class PackageKind { Deb, Rpm, AppImage, Msi, Nsis };

// The marker is this prefix followed by a three-letter code, 27 bytes in all.
inline constexpr std::string_view kPackageMarkerPrefix = "__LUMEN_BUNDLE_TYPE_VAR_";
inline constexpr std::size_t kPackageCodeLength = 3;
inline constexpr std::size_t kPackageMarkerLength = kPackageMarkerPrefix.size() + kPackageCodeLength;
static_assert(kPackageMarkerLength == 27);

// The kind a whole marker text names: exactly 27 characters, the prefix and
// one of DEB, RPM, APP, MSI, NSS. Anything else (the unpatched "UNK" among
// them) names no kind.
std::optional<PackageKind> packageKindFromMarker(std::string_view marker);

// The kind a three-letter code names (case matters), and back.
std::optional<PackageKind> packageKindFromCode(std::string_view code);
std::string_view packageKindCode(PackageKind kind);

// "deb", "rpm", "appimage", "msi" or "nsis", as the page sees it.
std::string_view packageKindName(PackageKind kind);

// The kind this running program was packaged as, from its own marker.
std::optional<PackageKind> currentPackageKind();

// Where the marker sits in the bytes of a file: the offset of the single
// place where the prefix is followed by three letters A-Z. A file with no
// such place or with more than one is an error, since patching it could not
// know which bytes the program reads.
Result<std::size_t> findPackageMarker(std::string_view bytes);

}  // namespace kivo
