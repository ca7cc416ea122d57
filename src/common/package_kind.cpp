/*
 * Maps package kinds to their codes and names through one table, and finds the marker in a file's
 * bytes. Lookup by marker checks length and prefix, then hands the last three characters to the
 * lookup by code, so both accept the same codes. The search in a file never consults the table:
 * any three capital letters after the prefix count, so a marker that still says UNK is found too.
 */
#include "common/package_kind.h"

#include <array>
#include <string>

namespace kivo {
namespace {

struct KindEntry {
    PackageKind kind;
    std::string_view code;
    std::string_view name;
};

// A new enumerator needs a row here, or entryOf would report it as the first row, deb.
constexpr std::array<KindEntry, 5> kKinds{{
    {PackageKind::Deb, "DEB", "deb"},
    {PackageKind::Rpm, "RPM", "rpm"},
    {PackageKind::AppImage, "APP", "appimage"},
    {PackageKind::Msi, "MSI", "msi"},
    {PackageKind::Nsis, "NSS", "nsis"},
}};

const KindEntry& entryOf(PackageKind kind) {
    for (const auto& entry : kKinds)
        if (entry.kind == kind) return entry;
    return kKinds[0];  // unreachable: every enumerator has an entry
}

bool isCodeLetter(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::optional<PackageKind> packageKindFromCode(std::string_view code) {
    for (const auto& entry : kKinds)
        if (entry.code == code) return entry.kind;
    return std::nullopt;
}

std::optional<PackageKind> packageKindFromMarker(std::string_view marker) {
    // With the length fixed first, what follows the prefix is exactly three characters.
    if (marker.size() != kPackageMarkerLength || !marker.starts_with(kPackageMarkerPrefix)) return std::nullopt;
    return packageKindFromCode(marker.substr(kPackageMarkerPrefix.size()));
}

std::string_view packageKindCode(PackageKind kind) { return entryOf(kind).code; }

std::string_view packageKindName(PackageKind kind) { return entryOf(kind).name; }

Result<std::size_t> findPackageMarker(std::string_view bytes) {
    std::size_t found = 0;
    std::size_t count = 0;
    for (std::size_t at = bytes.find(kPackageMarkerPrefix); at != std::string_view::npos;
         at = bytes.find(kPackageMarkerPrefix, at + 1)) {
        const std::string_view code = bytes.substr(at + kPackageMarkerPrefix.size(), kPackageCodeLength);
        // substr clamps at the end of the bytes, so a prefix cut off there yields a short code and
        // is skipped.
        if (code.size() != kPackageCodeLength) continue;
        bool letters = true;
        for (char c : code) letters = letters && isCodeLetter(c);
        if (!letters) continue;
        // The first offset is kept while counting goes on, so the error can give the total.
        if (count++ == 0) found = at;
    }
    if (count == 0) return makeError("no package marker (" + std::string(kPackageMarkerPrefix) + "XXX) in the file");
    if (count > 1)
        return makeError(std::to_string(count) + " package markers in the file; expected exactly one");
    return found;
}

}  // namespace kivo
