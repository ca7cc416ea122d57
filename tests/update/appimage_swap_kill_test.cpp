// The AppImage swap killed at every system call it makes, and inside its
// writes (see tests/common/kill_points.h), which covers every state the disk
// can be left in.
// Whatever the point, the file at the AppImage's path must be a whole
// AppImage, the old release or the new one, and it must start.
//
// The two releases are real AppImages made with the runtime of this build,
// whose payload prints which release it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "kill_points.h"
#include "support/temp_folder.h"
#include "update/installer.h"
#include "update_files.h"

namespace kivo {
namespace {

using update_files::readFile;

namespace fs = std::filesystem;

std::string runCommand(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        if (pclose(pipe) != 0) out += "[failed]";
    }
    return out;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

class AppImageSwapKill : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<TempFolder>("swap-kill");
        root_ = folder_->path().string();
        for (const std::string release : {"old", "new"}) {
            const std::string appdir = root_ + "/" + release + ".AppDir";
            fs::create_directories(appdir);
            std::ofstream(appdir + "/AppRun") << "#!/bin/sh\necho " << release << "\n";
            fs::permissions(appdir + "/AppRun", fs::perms(0755));
            const std::string file = root_ + "/" + release + ".AppImage";
            ASSERT_EQ(runCommand(quoted(KIVO_MAKE_APPIMAGE) + " " + quoted(KIVO_APPIMAGE_RUNTIME) + " " +
                                 quoted(appdir) + " " + quoted(file) + " 2>&1"),
                      "");
            fs::permissions(file, fs::perms(0755));
            (release == "old" ? old_ : new_) = readFile(file);
        }
    }
    static void TearDownTestSuite() { folder_.reset(); }

    void SetUp() override {
        apps_ = root_ + "/My Apps";
        tmp_ = root_ + "/tmp";
    }

    // The old release at the AppImage's path, and nothing else around it.
    // A second name for the one old file, not a copy: the swap only ever
    // gives the path another file, and a write into the old one in place
    // would show at the next point too, as neither release.
    void resetPlaces() {
        fs::remove_all(apps_);
        fs::remove_all(tmp_);
        fs::create_directories(apps_);
        fs::create_directories(tmp_);
        fs::create_hard_link(root_ + "/old.AppImage", target());
    }
    std::string target() const { return apps_ + "/KIVO.AppImage"; }

    // Kills the install of `bytes` at each of its system calls in turn, and
    // inside its writes at about `insideWrites` places spread over their
    // bytes; checks what is at the AppImage's path after each. Returns the
    // number of points.
    long killAtEveryPoint(const std::vector<std::uint8_t>& bytes, unsigned long long insideWrites = 1000) {
        const auto install = [&] {
            const Status done = installAppImage(bytes, {target(), {tmp_}});
            _exit(done ? 0 : 1);
        };
        // One install here first, so that the libraries' lazily bound calls
        // are bound before the children are forked, not again in each.
        resetPlaces();
        if (!installAppImage(bytes, {target(), {tmp_}})) {
            ADD_FAILURE() << "the install does not finish untouched";
            return 0;
        }
        std::string previous;
        long point = 1;
        for (;; ++point) {
            resetPlaces();
            const KillOutcome outcome = killAtSystemCall(point, install);
            const std::string release = releaseAtTarget("killed at system call " + std::to_string(point));
            // Running the file costs a mount; every change of outcome and
            // every tenth point show that what is there starts.
            if (release != previous || point % 10 == 0 || outcome == KillOutcome::Finished) {
                EXPECT_EQ(runCommand(quoted(target())), release + "\n") << "killed at system call " << point;
            }
            if (outcome == KillOutcome::Finished) {
                EXPECT_EQ(release, "new") << "the install did not finish";
                break;
            }
            previous = release;
            if (point > 100000) {
                ADD_FAILURE() << "the install never finished";
                break;
            }
        }

        // Inside the writes: each write gets places in proportion to its size.
        resetPlaces();
        const std::vector<unsigned long long> sizes = sizesOfWrites(install);
        unsigned long long written = 0;
        for (const auto size : sizes) written += size;
        long inside = 0;
        for (std::size_t write = 0; write < sizes.size(); ++write) {
            if (sizes[write] < 2) continue;
            const unsigned long long places =
                std::clamp<unsigned long long>(insideWrites * sizes[write] / written, 1, sizes[write] - 1);
            for (unsigned long long place = 1; place <= places; ++place) {
                const unsigned long long keep = sizes[write] * place / (places + 1);
                const std::string where = "killed inside write " + std::to_string(write + 1) + " after " +
                                          std::to_string(keep) + " of its " + std::to_string(sizes[write]) +
                                          " bytes";
                resetPlaces();
                const struct stat before = statOf(target());
                EXPECT_TRUE(killInsideWrite(static_cast<long>(write + 1), keep, install)) << where;
                // A partly written new release never takes the AppImage's
                // name, and the old one is never written in place: the file
                // there is the one put there, untouched. (Reading it whole
                // at every point would cost most of the test's time.)
                const struct stat after = statOf(target());
                EXPECT_TRUE(after.st_ino == before.st_ino && after.st_size == before.st_size &&
                            after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                            after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
                    << where;
                if (inside % 100 == 0) {
                    EXPECT_EQ(releaseAtTarget(where), "old") << where;
                }
                ++inside;
            }
        }
        EXPECT_GE(inside, static_cast<long>(insideWrites) * 9 / 10);
        return point + inside;
    }

    static struct stat statOf(const std::string& path) {
        struct stat info{};
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        return info;
    }

    // "old" or "new", whichever whole release is at the AppImage's path.
    std::string releaseAtTarget(const std::string& where) {
        const std::string now = readFile(target());
        EXPECT_TRUE(now == old_ || now == new_) << where << ": " << now.size() << " bytes, neither release";
        return now == new_ ? "new" : "old";
    }

    static inline std::unique_ptr<TempFolder> folder_;
    static inline std::string root_, old_, new_;
    std::string apps_, tmp_;
};

TEST_F(AppImageSwapKill, TheAppImageItselfLeavesTheOldOrTheNewRelease) {
    const long points = killAtEveryPoint(std::vector<std::uint8_t>(new_.begin(), new_.end()));
    RecordProperty("kill_points", std::to_string(points));
    EXPECT_GE(points, 1000);
}

TEST_F(AppImageSwapKill, AnArchiveHoldingItLeavesTheOldOrTheNewRelease) {
    const long points = killAtEveryPoint(update_files::tarGz({{"KIVO-0.2.0/KIVO-0.2.0-x86_64.AppImage", new_}}));
    RecordProperty("kill_points", std::to_string(points));
    EXPECT_GE(points, 1000);
}

}  // namespace
}  // namespace kivo
