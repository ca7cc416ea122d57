/*
 * Checks how package markers, a fixed prefix followed by a three-letter code, are read and
 * located. One part maps whole markers and bare codes to package kinds and back, and another asks
 * the running test program for its own kind. The last part searches byte strings for a marker and
 * expects its offset, or a refusal unless there is exactly one.
 */
#include "common/package_kind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kivo {
namespace {

// Marker texts are put together from the prefix rather than written out, so
// this test program holds no stray 27-byte markers besides its own.
std::string marker(std::string_view code) { return std::string(kPackageMarkerPrefix) + std::string(code); }

struct MarkerCase {
    const char* name;
    // A std::string rather than a C string, so that the trailing NUL case keeps its last byte.
    std::string text;
    std::optional<PackageKind> kind;
};

TEST(PackageKind, FromMarker) {
    const std::string prefix(kPackageMarkerPrefix);
    // A marker is 27 bytes, prefix and code together, and must match exactly. The leading space
    // case replaces the first byte instead of adding one, so the length stays right and only the
    // content is wrong. UNK is a well-formed marker that names no kind.
    const MarkerCase cases[] = {
        {"deb", marker("DEB"), PackageKind::Deb},
        {"rpm", marker("RPM"), PackageKind::Rpm},
        {"appimage", marker("APP"), PackageKind::AppImage},
        {"msi", marker("MSI"), PackageKind::Msi},
        {"nsis", marker("NSS"), PackageKind::Nsis},
        {"unpatched", marker("UNK"), std::nullopt},
        {"unknown letters", marker("ZZZ"), std::nullopt},
        {"lower-case code", marker("deb"), std::nullopt},
        {"mixed-case code", marker("Deb"), std::nullopt},
        {"kind name as code", marker("appimage"), std::nullopt},
        {"too short", marker("DE"), std::nullopt},
        {"too long", marker("DEBX"), std::nullopt},
        {"trailing NUL", marker("DEB") + std::string(1, '\0'), std::nullopt},
        {"leading space", " " + marker("DEB").substr(1), std::nullopt},
        {"prefix only", prefix, std::nullopt},
        {"code only", "DEB", std::nullopt},
        {"empty", "", std::nullopt},
        {"lower-case prefix", "__lumen_bundle_type_var_DEB", std::nullopt},
        {"other separator", "__LUMEN_BUNDLE_TYPE_VAR-DEB", std::nullopt},
        {"other prefix, same length", "__KIVO__BUNDLE_TYPE_VAR_DEB", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(packageKindFromMarker(c.text), c.kind) << c.name;
    }
}

TEST(PackageKind, CodesAndNames) {
    // The code is not always the name in capitals (APP for appimage, NSS for nsis), so each kind
    // is listed with both.
    const struct {
        PackageKind kind;
        const char* code;
        const char* name;
    } kinds[] = {
        {PackageKind::Deb, "DEB", "deb"},       {PackageKind::Rpm, "RPM", "rpm"},
        {PackageKind::AppImage, "APP", "appimage"}, {PackageKind::Msi, "MSI", "msi"},
        {PackageKind::Nsis, "NSS", "nsis"},
    };
    for (const auto& k : kinds) {
        EXPECT_EQ(packageKindCode(k.kind), k.code) << k.name;
        EXPECT_EQ(packageKindName(k.kind), k.name) << k.code;
        EXPECT_EQ(packageKindFromCode(k.code), k.kind) << k.code;
    }
    for (const char* notACode : {"UNK", "", "deb", "DEBS", "DE", "appimage"})
        EXPECT_EQ(packageKindFromCode(notACode), std::nullopt) << notACode;
}

TEST(PackageKind, UnpatchedProgramHasNone) {
    // This test program is built like any other and never patched.
    EXPECT_EQ(currentPackageKind(), std::nullopt);
}

struct FindCase {
    const char* name;
    std::string bytes;
    std::optional<std::size_t> offset;  // nullopt: refused
    const char* error;                  // part of the refusal text
};

TEST(PackageKind, FindsExactlyOneMarker) {
    const std::string prefix(kPackageMarkerPrefix);
    const std::string nul(1, '\0');
    // The string literal is split after `\x7f` because the E of ELF would otherwise be read as
    // another hex digit. That case has 4 bytes and a NUL before the marker, hence offset 5.
    // Unknown codes such as QQQ still count as markers here, although they name no kind, whereas
    // lower-case letters do not. In the case with a bare prefix beside it, a NUL and `xy` add 3 to
    // the prefix's length.
    const FindCase cases[] = {
        {"alone", marker("UNK"), 0, nullptr},
        {"inside other bytes", "\x7f" "ELF" + nul + marker("APP") + nul + "tail", 5, nullptr},
        {"at the very end", "ab" + marker("DEB"), 2, nullptr},
        {"unknown letters count", "x" + marker("QQQ") + nul, 1, nullptr},
        {"bare prefix beside it", prefix + nul + "xy" + marker("UNK"), prefix.size() + 3, nullptr},
        {"prefix running into it", prefix + marker("RPM"), prefix.size(), nullptr},
        {"nothing", "no marker in here", std::nullopt, "no package marker"},
        {"empty file", "", std::nullopt, "no package marker"},
        {"bare prefix", prefix + nul + "AB", std::nullopt, "no package marker"},
        {"lower-case code", marker("deb"), std::nullopt, "no package marker"},
        {"cut short by the end", "ab" + marker("DE"), std::nullopt, "no package marker"},
        {"two", marker("UNK") + nul + marker("UNK"), std::nullopt, "2 package markers"},
        {"two touching", marker("DEB") + marker("APP"), std::nullopt, "2 package markers"},
        {"three", marker("UNK") + marker("DEB") + "-" + marker("MSI"), std::nullopt, "3 package markers"},
    };
    for (const auto& c : cases) {
        auto found = findPackageMarker(c.bytes);
        // Tests whether an offset is present, not its value, so an expected offset of 0 still
        // takes this branch.
        if (c.offset) {
            // Guards the dereference below. A failure ends the whole test, so later cases do not
            // run.
            ASSERT_TRUE(found) << c.name << ": " << found.error();
            EXPECT_EQ(*found, *c.offset) << c.name;
        } else {
            ASSERT_FALSE(found) << c.name << " found one at " << *found;
            // Only part of the message is compared, which pins the number of markers found but
            // leaves the rest of the wording free. `error` is null in the cases that expect an
            // offset and is read only here.
            EXPECT_NE(found.error().find(c.error), std::string::npos) << c.name << ": " << found.error();
        }
    }
}

}  // namespace
}  // namespace kivo
