// The installers' temporary files, with the install killed at each of its
// system calls (see tests/common/kill_points.h). While it runs, an install
// keeps:
//   - for an AppImage, a private folder lumen_current_appXXXXXX holding a
//     second name of the old program, and the new program being written as
//     .<name>.update-XXXXXX beside the old one;
//   - for a deb or an rpm, a folder lumen_deb_updateXXXXXX (or _rpm_) holding
//     the package the package manager is given.
// Whatever the point of the kill:
//   - the AppImage's path holds the old release or the new one, whole, and the
//     package manager is only ever given the whole package;
//   - what is left is of those shapes only, and never more than one install
//     makes, however many installs were killed in a row;
//   - the next install removes all of it: when it is done, nothing is left but
//     the program and the user's own files, untouched.
// And the clean-up of one install never disturbs another that is running,
// wherever that one stands.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "kill_points.h"
#include "support/temp_folder.h"
#include "update_files.h"
#include "update/installer.h"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using update_files::readFile;
using update_files::writeFile;

// The archive as the bytes of a package under test.
std::string tarGzOf(const std::string& name, const std::string& content) {
    const auto bytes = update_files::tarGz({{name, content}});
    return {bytes.begin(), bytes.end()};
}

// Bytes that differ from place to place, so a file cut short, shifted or
// mixed from two releases is none of them.
std::string releaseBytes(std::uint32_t seed, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        byte = static_cast<char>(state);
    }
    return bytes;
}

bool hasShape(const std::string& name, const std::string& prefix) {
    return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// The programs a killed install started (the package manager) become
// children of this process and are waited for, so what they do is done
// before the files are looked at.
void waitForOrphans() {
    for (;;) {
        if (waitpid(-1, nullptr, 0) > 0) continue;
        if (errno == EINTR) continue;
        return;
    }
}

struct Case {
    const char* name;
    std::optional<PackageKind> kind;
    std::string package;
    std::string newRelease;  // an AppImage's new program; empty: the old program stays
    std::string error;       // what the install answers; empty: it installs
    int killedBefore = 0;    // installs killed before this one, whose leftovers it starts over
    // The first candidate for temporary folders is on another file system
    // than the AppImage (as /tmp often is), so the backup folder is made there
    // first, and removed again.
    bool firstCandidateElsewhere = false;
};

const std::string& oldRelease() {
    static const std::string bytes = releaseBytes(1, 8 << 10);
    return bytes;
}

std::vector<Case> cases() {
    const std::string small = releaseBytes(2, 4 << 10), large = releaseBytes(3, 256 << 10);
    const std::string deb = "!<arch>\ndebian-binary   " + releaseBytes(4, 4 << 10);
    const std::string rpm = "\xED\xAB\xEE\xDB" + releaseBytes(5, 4 << 10);
    const std::string missing = "binary for the current target not found in the archive";
    const auto appImage = PackageKind::AppImage;
    return {
        {"an AppImage", appImage, small, small, "", 0, false},
        {"an AppImage with a temporary folder first tried on another file system", appImage, small, small, "", 0,
         true},
        {"an AppImage over what 2 killed installs left", appImage, small, small, "", 2, false},
        {"a .tar.gz holding an AppImage of 4 KiB", appImage, tarGzOf("KIVO.AppImage", small), small, "", 0, false},
        {"a .tar.gz holding an AppImage of 256 KiB in a folder", appImage,
         tarGzOf("KIVO-0.2.0/KIVO-0.2.0-x86_64.AppImage", large), large, "", 0, false},
        {"a .tar.gz without an AppImage", appImage, tarGzOf("KIVO-0.2.0/README", small), "", missing, 0, false},
        {"a .deb", PackageKind::Deb, deb, "", "", 0, false},
        {"a .deb over what 2 killed installs left", PackageKind::Deb, deb, "", "", 2, false},
        {"an .rpm", PackageKind::Rpm, rpm, "", "", 0, false},
    };
}

class InstallLeftovers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Orphans of a killed install are re-parented here, to be waited for.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ASSERT_TRUE(fs::exists("/usr/bin/cmp"));
    }

    void SetUp() override {
        root_ = rootFolder_.path().string();
        elsewhere_ = elsewhereFolder_.path().string();
        struct stat here{}, there{};
        ASSERT_EQ(stat(root_.c_str(), &here), 0);
        ASSERT_EQ(stat(elsewhere_.c_str(), &there), 0);
        ASSERT_NE(here.st_dev, there.st_dev) << "the test needs /dev/shm on another file system than " << elsewhere_;
        apps_ = root_ + "/My Apps";
        tmp_ = root_ + "/tmp";
        cache_ = root_ + "/cache";
        bin_ = root_ + "/bin";
        log_ = root_ + "/package-manager.log";
        oldPath_ = std::getenv("PATH");
        // Only the stand-in: a password dialog or sudo, if ever tried,
        // cannot start, whatever the machine has installed.
        setenv("PATH", bin_.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
    }

    std::string target() const { return apps_ + "/KIVO.AppImage"; }
    InstallPlaces places(const Case& c) const {
        if (c.firstCandidateElsewhere) return {target(), {elsewhere_, tmp_, cache_}};
        return {target(), {tmp_, cache_}};
    }

    // The package manager's stand-in and the user's own files around the
    // program, some named almost like an install's.
    void freshPlaces(const Case& c) {
        for (const auto& dir : {apps_, tmp_, cache_, bin_, elsewhere_}) {
            fs::remove_all(dir);
            fs::create_directories(dir);
        }
        // pkexec runs what it is given, as root would, with root's PATH and
        // the package managers' stand-ins first; those (COMMAND OPTION
        // PACKAGE) record whether PACKAGE is the whole package sent, and
        // install only that.
        writeFile(root_ + "/sent", c.package);
        writeFile(bin_ + "/pkexec", "#!/bin/sh\nPATH='" + bin_ + "':/usr/bin:/bin exec \"$@\"\n", 0755);
        for (const char* manager : {"dpkg", "rpm"})
            writeFile(bin_ + "/" + manager,
                      "#!/bin/sh\n"
                      "if /usr/bin/cmp -s \"$2\" '" + root_ + "/sent'; then\n"
                      "  echo \"" + manager + " whole\" >> '" + log_ + "'; exit 0\n"
                      "fi\n"
                      "echo \"" + manager + " broken\" >> '" + log_ + "'; exit 1\n",
                      0755);
        writeFile(apps_ + "/notes.txt", "the user's notes");
        writeFile(apps_ + "/.Other.AppImage.update-ab12CD", "another program's own");
        writeFile(apps_ + "/.KIVO.AppImage.update-ab12CD.part", "a longer name");
        writeFile(tmp_ + "/lumen_deb_update", "no random part");
        fs::create_directories(tmp_ + "/lumen_rpm_updateAB");
        writeFile(tmp_ + "/lumen_rpm_updateAB/package.rpm", "a short random part");
        fs::create_directories(tmp_ + "/lumen_current_app1234567");
        writeFile(tmp_ + "/lumen_current_app1234567/current_app.AppImage", "a long random part");
        fs::create_directories(cache_ + "/precious");
        writeFile(cache_ + "/precious/package.deb", "kept");
        // A link named like an install's folder, to a folder of the user's.
        fs::create_directory_symlink(cache_ + "/precious", tmp_ + "/lumen_deb_updateLinked");
        usersOwn_ = entries();
    }

    // The old program at its path, and what the installs of `c` killed
    // before left: a folder with its file and one without, and for an
    // AppImage the new program begun and not yet begun.
    void startOver(const Case& c) {
        fs::remove(log_);
        writeFile(target(), oldRelease(), 0755);
        for (int i = 0; i < c.killedBefore; ++i) {
            const std::string id = "Pile0" + std::to_string(i);
            const std::string prefix = c.kind == PackageKind::AppImage ? "lumen_current_app" : "lumen_deb_update";
            const std::string folder = (i % 2 ? cache_ : tmp_) + "/" + prefix + id;
            fs::create_directories(folder);
            if (i == 0 && c.kind == PackageKind::AppImage) writeFile(folder + "/current_app.AppImage", oldRelease());
            if (i == 0 && c.kind != PackageKind::AppImage) writeFile(folder + "/package.deb", c.package.substr(0, 100));
            if (c.kind == PackageKind::AppImage)
                writeFile(apps_ + "/.KIVO.AppImage.update-" + id, c.newRelease.substr(0, 1000 * i), 0600);
        }
    }

    // Every entry of the places but the program, described with its content.
    std::map<std::string, std::string> entries() const {
        std::map<std::string, std::string> found;
        for (const auto& dir : {apps_, tmp_, cache_, elsewhere_})
            for (const auto& entry : fs::directory_iterator(dir)) {
                const std::string path = entry.path().string();
                if (path == target()) continue;
                const auto status = fs::symlink_status(path);
                if (fs::is_symlink(status)) {
                    found[path] = "link to " + fs::read_symlink(path).string();
                } else if (fs::is_directory(status)) {
                    std::string content = "folder:";
                    for (const auto& name : namesIn(path)) content += " " + name + "=" + readFile(path + "/" + name);
                    found[path] = content;
                } else {
                    found[path] = readFile(path);
                }
            }
        return found;
    }

    // What is in the places now, but the program: the user's own files, and
    // what installs left.
    struct Seen {
        std::map<std::string, std::string> users;
        std::set<std::string> leftovers;
    };
    Seen look() const {
        Seen seen;
        for (auto& [path, content] : entries()) {
            if (usersOwn_.contains(path))
                seen.users[path] = std::move(content);
            else
                seen.leftovers.insert(path);
        }
        return seen;
    }

    // The shapes of what an install keeps while it runs, nothing else.
    ::testing::AssertionResult isAnInstallsOwn(const std::string& path) const {
        const fs::path p(path);
        const std::string name = p.filename().string(), dir = p.parent_path().string();
        const auto status = fs::symlink_status(p);
        if (dir == apps_ && fs::is_regular_file(status) && hasShape(name, ".KIVO.AppImage.update-"))
            return ::testing::AssertionSuccess();
        if ((dir == tmp_ || dir == cache_ || dir == elsewhere_) && fs::is_directory(status)) {
            for (const auto& [prefix, file] : {std::pair{"lumen_current_app", "current_app.AppImage"},
                                               std::pair{"lumen_deb_update", "package.deb"},
                                               std::pair{"lumen_rpm_update", "package.rpm"}}) {
                if (!hasShape(name, prefix)) continue;
                const auto names = namesIn(path);
                if (names.empty() || names == std::set<std::string>{file}) return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure() << path << " is not of a shape an install makes";
    }

    // What must hold after a kill of an install of `c` that started with
    // `before` left by others; returns what it leaves.
    std::set<std::string> checkAfterAKill(const Case& c, const std::set<std::string>& before, const std::string& at) {
        const std::string now = readFile(target());
        EXPECT_TRUE(now == oldRelease() || (!c.newRelease.empty() && now == c.newRelease))
            << at << ": " << now.size() << " bytes at the program's path, neither the old release nor the new";
        const std::string log = readFile(log_);
        EXPECT_EQ(log.find("broken"), std::string::npos) << at << ": the package manager was given\n" << log;
        const Seen seen = look();
        const auto& left = seen.leftovers;
        for (const auto& path : left) EXPECT_TRUE(isAnInstallsOwn(path)) << at;
        // Leftovers never pile up: an install makes its own files only once
        // those of the killed installs before it are gone, and no more than a
        // backup folder and the new program beside the old one.
        std::vector<std::string> made, kept;
        for (const auto& path : left) (before.contains(path) ? kept : made).push_back(path);
        EXPECT_LE(made.size(), 2u) << at << ": " << ::testing::PrintToString(made);
        if (!made.empty()) {
            EXPECT_EQ(kept, std::vector<std::string>{}) << at << ": files of its own made before these were gone";
        }
        EXPECT_EQ(seen.users, usersOwn_) << at;
        return left;
    }

    // An install of `c` ran to its end: the release it gives is in place and
    // nothing is left, of it or of the installs before it.
    void checkNothingLeft(const Case& c, const std::string& at) {
        EXPECT_TRUE(readFile(target()) == (c.newRelease.empty() ? oldRelease() : c.newRelease))
            << at << ": the program's path does not hold the release it should";
        EXPECT_EQ(readFile(log_).find("broken"), std::string::npos) << at << ":\n" << readFile(log_);
        const Seen seen = look();
        EXPECT_EQ(seen.leftovers, std::set<std::string>{}) << at;
        EXPECT_EQ(seen.users, usersOwn_) << at;
    }

    // What the stand-in recorded in an install that ran to its end.
    void checkPackageManager(const Case& c, const std::string& at) {
        const std::string command = c.kind == PackageKind::Deb ? "dpkg" : c.kind == PackageKind::Rpm ? "rpm" : "";
        EXPECT_EQ(readFile(log_), command.empty() ? "" : command + " whole\n") << at;
    }

    static std::string answerOf(const Status& done) { return done ? std::string() : done.error(); }

    // The install of `c`, run in a child, exits 0 when it answers as it should.
    std::function<void()> install(const Case& c, const std::vector<std::uint8_t>& package) const {
        return [this, &c, &package] { _exit(answerOf(installUpdate(package, c.kind, places(c))) == c.error ? 0 : 1); };
    }

    // Kills installs of `c` at their system call 1, 2, ... until one
    // finishes; each from the start, with the next install run to its end
    // after the kill, or (`inARow`) each over what the installs killed before
    // it left. Returns the number of kills.
    long killAtEachPoint(const Case& c, bool inARow) {
        const std::vector<std::uint8_t> package(c.package.begin(), c.package.end());
        freshPlaces(c);
        startOver(c);
        std::set<std::string> before = look().leftovers;
        // A case stops at its first failing point, the others go on.
        const auto failures = [] {
            return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        };
        const int failedBefore = failures();
        for (long point = 1;; ++point) {
            if (!inARow && point > 1) {
                startOver(c);
                before = look().leftovers;
            }
            const KillOutcome outcome = killAtSystemCall(point, install(c, package));
            waitForOrphans();
            const std::string at = std::string(c.name) + ", killed at system call " + std::to_string(point);
            if (outcome == KillOutcome::Finished) {
                // It ran over what the installs before it left.
                checkNothingLeft(c, std::string(c.name) + ", not killed");
                return point - 1;
            }
            const auto left = checkAfterAKill(c, before, at);
            if (inARow) {
                before = left;
            } else {
                const std::string next = at + ", then the next install";
                fs::remove(log_);
                EXPECT_EQ(answerOf(installUpdate(package, c.kind, places(c))), c.error) << next;
                checkPackageManager(c, next);
                checkNothingLeft(c, next);
            }
            if (failures() != failedBefore || point > 100000) {
                ADD_FAILURE() << at << ": stopped here";
                return point;
            }
        }
    }

    // A file system in memory: the installs' fsyncs cost nothing there, and
    // what a kill leaves on it is what a kill leaves on any other.
    TempFolder rootFolder_{"install-kill", "/dev/shm"};
    TempFolder elsewhereFolder_{"install-kill"};
    std::string root_, elsewhere_, apps_, tmp_, cache_, bin_, log_, oldPath_;
    std::map<std::string, std::string> usersOwn_;
};

// The two kill the installs of the table at more than 1,000 points together.
TEST_F(InstallLeftovers, AfterAKillAnywhereTheNextInstallLeavesNothingBehind) {
    long kills = 0;
    for (const auto& c : cases()) kills += killAtEachPoint(c, false);
    RecordProperty("kill_points", std::to_string(kills));
    EXPECT_GE(kills, 500);
}

TEST_F(InstallLeftovers, InstallsKilledInARowNeverPileUp) {
    long kills = 0;
    for (const auto& c : cases()) kills += killAtEachPoint(c, true);
    RecordProperty("kill_points", std::to_string(kills));
    EXPECT_GE(kills, 500);
}

// Another install's clean-up steps in at each system call of an install
// (a second window, a second session of the user): the install still does
// its work, and in the end nothing is left. Over the cases that start with
// leftovers, so that the two clean-ups also meet.
TEST_F(InstallLeftovers, AnotherInstallsCleanUpNeverDisturbsARunningOne) {
    long points = 0;
    for (const auto& c : cases()) {
        if (c.killedBefore == 0) continue;
        const std::vector<std::uint8_t> package(c.package.begin(), c.package.end());
        freshPlaces(c);
        for (long point = 1;; ++point, ++points) {
            startOver(c);
            const std::optional<int> status =
                interruptAtSystemCall(point, install(c, package), [&] { removeLeftoversOfKilledInstalls(places(c)); });
            if (!status) break;
            const std::string at = std::string(c.name) + ", cleaned up at system call " + std::to_string(point);
            ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << at << ": the install did not answer "
                                                                         << (c.error.empty() ? "done" : c.error);
            checkPackageManager(c, at);
            checkNothingLeft(c, at);
            if (HasFailure()) return;
        }
    }
    RecordProperty("points", std::to_string(points));
}

}  // namespace
}  // namespace kivo
