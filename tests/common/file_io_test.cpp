#include "common/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_folder.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;

class AtomicWriteTest : public ::testing::Test {
protected:
    // Not made yet: the writes make the folders they need.
    void SetUp() override { dir_ = folder_.path() / "root"; }

    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    TempFolder folder_{"file-io"};
    fs::path dir_;
};

TEST_F(AtomicWriteTest, CreatesTheDirectoriesAndReplacesTheFileWhole) {
    const fs::path file = dir_ / "a" / "b" / "state.json";
    ASSERT_TRUE(writeFileAtomically(file, "first, and longer than the second"));
    EXPECT_EQ(read(file), "first, and longer than the second");
    ASSERT_TRUE(writeFileAtomically(file, "second"));
    EXPECT_EQ(read(file), "second") << "no tail of the old content";
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    // The umask decides the mode, as for any new file of the user's.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST_F(AtomicWriteTest, AWriteCutShortBeforeIsReplaced) {
    const fs::path file = dir_ / "state.json";
    ASSERT_TRUE(writeFileAtomically(file, "old"));
    std::ofstream(file.string() + ".tmp") << "half a fi";
    ASSERT_TRUE(writeFileAtomically(file, "new"));
    EXPECT_EQ(read(file), "new");
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(AtomicWriteTest, AFailedWriteLeavesTheOldFileAsItWas) {
    const fs::path file = dir_ / "state.json";
    ASSERT_TRUE(writeFileAtomically(file, "old"));
    // The temporary name is taken by a directory: the new text cannot be written.
    fs::create_directories(file.string() + ".tmp");
    auto failed = writeFileAtomically(file, "new");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "File exists");
    EXPECT_EQ(read(file), "old");

    // A link, or a hard link, left at the temporary name is replaced, never
    // written through.
    const fs::path elsewhere = dir_ / "elsewhere";
    std::ofstream(elsewhere) << "untouched";
    for (bool hard : {false, true}) {
        fs::remove(file.string() + ".tmp");
        if (hard) fs::create_hard_link(elsewhere, file.string() + ".tmp");
        else fs::create_symlink(elsewhere, file.string() + ".tmp");
        EXPECT_TRUE(writeFileAtomically(file, hard ? "hard" : "soft"));
        EXPECT_EQ(read(elsewhere), "untouched");
        EXPECT_EQ(read(file), hard ? "hard" : "soft");
    }
}

TEST_F(AtomicWriteTest, AFileWhereADirectoryBelongsIsTheOperatingSystemsError) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "config") << "a file";
    auto failed = writeFileAtomically(dir_ / "config" / "state.json", "{}");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Not a directory");
}

}  // namespace
}  // namespace kivo
