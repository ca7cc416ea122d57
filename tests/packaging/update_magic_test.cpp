// The packages this build makes are what the update install accepts for
// their kind: the same magic checks the updater runs on a download, fed the
// real .deb and .rpm from the package fixture (KIVO_PACKAGE_DIR).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "update/installer.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// The one file with `extension` in the fixture's folder; none or several is a
// broken fixture, never a reason to pass.
fs::path onlyPackage(const std::string& extension) {
    const char* folder = std::getenv("KIVO_PACKAGE_DIR");
    if (!folder || !*folder) ADD_FAILURE() << "KIVO_PACKAGE_DIR is not set";
    std::vector<fs::path> found;
    if (folder && fs::is_directory(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().extension() == extension) found.push_back(entry.path());
    if (found.size() != 1) ADD_FAILURE() << "expected one " << extension << " in " << (folder ? folder : "(unset)")
                                         << ", found " << found.size();
    return found.empty() ? fs::path() : found.front();
}

std::vector<std::uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BuiltPackages, PassTheMagicCheckOfTheirKindOnly) {
    struct Case {
        const char* extension;
        PackageKind kind;
        PackageKind other;
    };
    const Case cases[] = {{".deb", PackageKind::Deb, PackageKind::Rpm}, {".rpm", PackageKind::Rpm, PackageKind::Deb}};
    const auto looksLike = [](PackageKind kind, const std::vector<std::uint8_t>& bytes) {
        return kind == PackageKind::Deb ? looksLikeDeb(bytes) : looksLikeRpm(bytes);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        const std::vector<std::uint8_t> bytes = readBytes(onlyPackage(c.extension));
        ASSERT_FALSE(bytes.empty());
        EXPECT_TRUE(looksLike(c.kind, bytes));
        EXPECT_FALSE(looksLike(c.other, bytes));
        // Offered as the other kind, the install refuses before running anything.
        const Status refused = installUpdate(bytes, c.other, {.target = "/nonexistent/kivo-desktop", .candidates = {}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "invalid updater binary format");
    }
}

}  // namespace
}  // namespace kivo
