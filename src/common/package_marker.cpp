// The package marker itself, in a file of its own: only programs that ask for
// their package kind (through currentPackageKind) pull this object out of the
// archive, so tools that merely parse markers, such as kivo-package-kind,
// carry none of their own.
#include <array>
#include <string_view>

#include "common/package_kind.h"

// The unpatched text. Written out here once, as the initializer of the marker
// object, so the built program holds these 27 bytes in that one place; the
// parsing code only ever uses the prefix and the codes, each on its own.
#define KIVO_UNPATCHED_PACKAGE_MARKER "__LUMEN_BUNDLE_TYPE_VAR_" "UNK"
static_assert(std::string_view(KIVO_UNPATCHED_PACKAGE_MARKER).size() == kivo::kPackageMarkerLength);
static_assert(std::string_view(KIVO_UNPATCHED_PACKAGE_MARKER).starts_with(kivo::kPackageMarkerPrefix));

namespace kivo {

// The packaging step rewrites the last three bytes of this array in the
// built file, after compiling and linking, so the compiler must neither fold
// reads of it into the initial value nor drop it: volatile makes every read
// a real load of the bytes in memory (which are the bytes of the file), and
// used with external linkage keeps the object, in one piece, in the output.
// The trailing NUL is part of the object so a patch that overwrote it is seen
// as a marker of the wrong length.
extern const volatile char packageMarker[kPackageMarkerLength + 1];
[[gnu::used]] const volatile char packageMarker[kPackageMarkerLength + 1] = KIVO_UNPATCHED_PACKAGE_MARKER;

std::optional<PackageKind> currentPackageKind() {
    std::array<char, kPackageMarkerLength + 1> text{};
    std::size_t length = 0;
    while (length < text.size()) {
        const char c = packageMarker[length];
        if (c == '\0') break;
        text[length++] = c;
    }
    // No terminator inside the object means the text runs on past 27 bytes.
    if (length == text.size()) return std::nullopt;
    return packageKindFromMarker(std::string_view(text.data(), length));
}

}  // namespace kivo
