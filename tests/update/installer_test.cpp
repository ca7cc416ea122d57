// Installing updates on real files and with stand-in package-manager
// programs: what ends up at the AppImage's path, what is left behind, and
// which programs ran with which arguments.
#include "update/installer.h"
#include "update_files.h"
#include "support/temp_folder.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo {
namespace {

using update_files::readFile;
using update_files::writeFile;
using update_files::TarEntry;
using update_files::tarGz;

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

mode_t modeOf(const std::string& path) {
    struct stat info{};
    stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = folder_.path().string();
        target_ = root_ + "/apps/KIVO.AppImage";
        fs::create_directories(root_ + "/apps");
        fs::create_directories(root_ + "/tmp");
        writeFile(target_, "old program", 0751);
    }
    InstallPlaces places() const { return {target_, {root_ + "/tmp"}}; }

    // Nothing of an install may stay behind in the candidate or the
    // AppImage's directory.
    void expectNoLeftovers() {
        for (const auto& dir : {root_ + "/tmp", root_ + "/apps"})
            for (const auto& entry : fs::directory_iterator(dir))
                EXPECT_EQ(entry.path().string(), target_) << "left behind";
    }

    TempFolder folder_{"install"};
    std::string root_;
    std::string target_;
};

TEST_F(Installer, ARawAppImageReplacesTheOldOneAndKeepsItsPermissions) {
    ASSERT_TRUE(installAppImage(bytesOf("new program"), places()));
    EXPECT_EQ(readFile(target_), "new program");
    EXPECT_EQ(modeOf(target_), 0751u);
    expectNoLeftovers();
}

TEST_F(Installer, AnArchiveGivesItsFirstAppImageWithItsPermissions) {
    const auto archive = tarGz({{"README", "read me", 0644},
                                {"dir/KIVO.AppImage", "archived program", 0755},
                                {"other.AppImage", "second", 0700}});
    ASSERT_TRUE(installAppImage(archive, places()));
    EXPECT_EQ(readFile(target_), "archived program");
    EXPECT_EQ(modeOf(target_), 0755u);
    expectNoLeftovers();
}

TEST_F(Installer, TheNewProgramIsNeverWritableByOthers) {
    struct Case {
        const char* name;
        mode_t oldMode;
        std::optional<mode_t> archivedMode;  // none: the raw AppImage
        mode_t expected;
    };
    const Case cases[] = {
        {"raw, over a program anyone may write", 0777, std::nullopt, 0755},
        {"raw, over a group-writable one", 0770, std::nullopt, 0750},
        {"archived as 0777", 0755, 0777, 0755},
        {"archived as 0766", 0755, 0766, 0744},
        {"archived as 0700", 0755, 0700, 0700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(target_, "old program", c.oldMode);
        const auto bytes = c.archivedMode ? tarGz({{"KIVO.AppImage", "new program", *c.archivedMode}})
                                          : bytesOf("new program");
        ASSERT_TRUE(installAppImage(bytes, places()));
        EXPECT_EQ(readFile(target_), "new program");
        EXPECT_EQ(modeOf(target_), c.expected);
    }
}

TEST_F(Installer, FailuresLeaveTheOldProgramInPlace) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string error;  // empty: any text
    };
    const Case cases[] = {
        {"no .AppImage in the archive (the extension's case counts)",
         tarGz({{"app.appimage", "x", 0755}, {".AppImage", "hidden", 0755}}),
         "binary for the current target not found in the archive"},
        {"a broken gzip stream", {0x1F, 0x8B, 0x08, 0x00, 0x01, 0x02, 0x03}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Status result = installAppImage(c.bytes, places());
        ASSERT_FALSE(result);
        if (!c.error.empty()) {
            EXPECT_EQ(result.error(), c.error);
        }
        EXPECT_EQ(readFile(target_), "old program");
        EXPECT_EQ(modeOf(target_), 0751u);
        expectNoLeftovers();
    }
    EXPECT_EQ(installAppImage(bytesOf("x"), {root_ + "/apps/missing.AppImage", {root_ + "/tmp"}}).error(),
              "No such file or directory");
}

TEST_F(Installer, TheBackupGoesToTheFirstCandidateOnTheAppImagesFileSystem) {
    // /dev/shm is a file system of its own on these machines.
    struct stat tmp{}, shm{};
    ASSERT_EQ(stat(root_.c_str(), &tmp), 0);
    ASSERT_EQ(stat("/dev/shm", &shm), 0);
    ASSERT_NE(tmp.st_dev, shm.st_dev) << "the test needs /dev/shm on another file system than /tmp";
    const TempFolder shmFolder("install", "/dev/shm");
    const std::string other = shmFolder.path().string();
    EXPECT_EQ(installAppImage(bytesOf("new"), {target_, {other}}).error(),
              "temp directory is not on the same mount point as the AppImage");
    EXPECT_EQ(readFile(target_), "old program");
    ASSERT_TRUE(installAppImage(bytesOf("new"), {target_, {other, root_ + "/tmp"}}));
    EXPECT_EQ(readFile(target_), "new");
    EXPECT_TRUE(fs::is_empty(other));
    expectNoLeftovers();
}

TEST(InstallerMagic, DebAndRpmHeaders) {
    std::string deb = "!<arch>\ndebian-binary   1234";
    std::string rpm(100, '\0');
    rpm[0] = '\xED', rpm[1] = '\xAB', rpm[2] = '\xEE', rpm[3] = '\xDB';
    EXPECT_TRUE(looksLikeDeb(bytesOf(deb)));
    EXPECT_FALSE(looksLikeDeb(bytesOf("!<arch>\ndebian-bin")));
    EXPECT_FALSE(looksLikeDeb(bytesOf("!<arch>\nsomething-else---")));
    EXPECT_TRUE(looksLikeRpm(bytesOf(rpm)));
    EXPECT_FALSE(looksLikeRpm(bytesOf(rpm.substr(0, 96))));
    EXPECT_FALSE(looksLikeRpm(bytesOf(std::string(100, 'x'))));
    EXPECT_EQ(installUpdate(bytesOf("not a package at all"), PackageKind::Deb, {"/nonexistent", {"/nonexistent"}}).error(),
              "invalid updater binary format");
    EXPECT_EQ(installUpdate(bytesOf(deb), PackageKind::Rpm, {"/nonexistent", {"/nonexistent"}}).error(),
              "invalid updater binary format");
}

// pkexec, zenity, kdialog, sudo and dpkg stand-ins, first in PATH; each
// records its name and what matters of its arguments and standard input.
// pkexec and sudo stand in for gaining root: when they succeed they run what
// they were given, the privileged step's script, which runs dpkg.
class PackageManager : public Installer {
protected:
    void SetUp() override {
        Installer::SetUp();
        bin_ = root_ + "/bin";
        fs::create_directories(bin_);
        log_ = root_ + "/log";
        oldPath_ = std::getenv("PATH");
        // Only the stand-ins: a program missing from here cannot be started,
        // whatever the machine has installed.
        setenv("PATH", bin_.c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        Installer::TearDown();
    }

    // A stand-in that exits with `status`; password dialogs print `output`.
    // `before` runs in an elevation stand-in before the command it was given.
    void fake(const std::string& name, int status, const std::string& output = "", const std::string& before = "") {
        std::string script = "#!/bin/sh\n";
        if (name == "pkexec" || name == "sudo") {
            script += "input=''\nflag=''\n"
                      "if [ \"$1\" = -S ]; then read -r input; flag=' -S'; shift; fi\n"
                      "echo \"" + name + "$flag | stdin=$input\" >> " + log_ + "\n" +
                      "[ " + std::to_string(status) + " = 0 ] || exit " + std::to_string(status) + "\n" + before +
                      // Root's own PATH: the system's tools, and the dpkg stand-in first.
                      "PATH=" + bin_ + ":/usr/bin:/bin exec \"$@\"\n";
        } else if (name == "dpkg") {
            script += "echo \"dpkg $1 $2 | package=$(head -c 7 \"$2\")\" >> " + log_ + "\nexit " +
                      std::to_string(status) + "\n";
        } else {
            script += "echo \"" + name + " $* | stdin=\" >> " + log_ + "\nprintf '%s' '" + output + "'\nexit " +
                      std::to_string(status) + "\n";
        }
        writeFile(bin_ + "/" + name, script, 0755);
    }

    // The log, with the random name of the root-only copy's folder as ROOT;
    // `copies` gets those folders.
    std::vector<std::string> logLines(std::vector<std::string>* copies = nullptr) {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("/var/tmp/kivo-update.");
            if (at != std::string::npos) {
                const auto end = line.find("/package.deb", at);
                if (copies) copies->push_back(line.substr(at, end - at));
                line.replace(at, end - at, "ROOT");
            }
            lines.push_back(line);
        }
        return lines;
    }

    const std::vector<std::uint8_t> deb_ = bytesOf("!<arch>\ndebian-binary   package body");
    std::string bin_, log_, oldPath_;
};

TEST_F(PackageManager, TheFirstWayThatWorksInstallsTheRootOnlyCopy) {
    const std::string dpkg = "dpkg -i ROOT/package.deb | package=!<arch>";  // the copy's first bytes
    const std::string zenity =
        "zenity --password --title=Authentication Required --text=Enter your password to install the update: | stdin=";
    const std::string kdialog = "kdialog --password Enter your password to install the update: | stdin=";
    struct Case {
        const char* name;
        std::vector<std::tuple<std::string, int, std::string>> fakes;
        std::vector<std::string> missing;  // dialogs that cannot be started at all
        std::string error;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"pkexec", {{"pkexec", 0, ""}}, {}, "", {"pkexec | stdin=", dpkg}},
        {"password through zenity", {{"pkexec", 126, ""}, {"zenity", 0, "  s3cret \n"}, {"sudo", 0, ""}}, {}, "",
         {"pkexec | stdin=", zenity, "sudo -S | stdin=s3cret", dpkg}},
        {"kdialog when zenity is cancelled", {{"pkexec", 1, ""}, {"zenity", 1, ""}, {"kdialog", 0, "pw"}, {"sudo", 0, ""}},
         {}, "", {"pkexec | stdin=", zenity, kdialog, "sudo -S | stdin=pw", dpkg}},
        {"kdialog when zenity cannot be started", {{"pkexec", 1, ""}, {"kdialog", 0, "pw"}, {"sudo", 0, ""}},
         {"zenity"}, "", {"pkexec | stdin=", kdialog, "sudo -S | stdin=pw", dpkg}},
        {"no dialog can be started: plain sudo", {{"pkexec", 1, ""}, {"sudo", 0, ""}}, {"zenity", "kdialog"}, "",
         {"pkexec | stdin=", "sudo | stdin=", dpkg}},
        {"no dialogs: plain sudo", {{"pkexec", 1, ""}, {"sudo", 0, ""}}, {}, "", {"pkexec | stdin=", "sudo | stdin=", dpkg}},
        {"nothing works", {{"pkexec", 1, ""}, {"sudo", 1, ""}}, {}, "Failed to install package",
         {"pkexec | stdin=", "sudo | stdin="}},
        {"the package manager's failure is the step's", {{"pkexec", 0, ""}, {"sudo", 0, ""}, {"dpkg", 1, ""}}, {},
         "Failed to install package", {"pkexec | stdin=", dpkg, "sudo | stdin=", dpkg}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bin_);
        fs::create_directories(bin_);
        fs::remove(log_);
        // Without a stand-in the real program must not run: shadow the
        // dialogs with ones that fail.
        for (const char* dialog : {"zenity", "kdialog"}) fake(dialog, 1);
        fake("dpkg", 0);
        for (const auto& [name, status, output] : c.fakes) fake(name, status, output);
        for (const auto& name : c.missing) fs::remove(bin_ + "/" + name);
        const Status result = installUpdate(deb_, PackageKind::Deb, places());
        EXPECT_EQ(result ? std::string() : result.error(), c.error);
        std::vector<std::string> copies;
        auto log = logLines(&copies);
        // The failing dialogs of the shadowing are not part of the story.
        std::erase_if(log, [&](const std::string& line) {
            for (const auto& [name, status, output] : c.fakes)
                if (line.starts_with(name + " ")) return false;
            return line.starts_with("zenity ") || line.starts_with("kdialog ");
        });
        EXPECT_EQ(log, c.log);
        for (const auto& copy : copies) EXPECT_FALSE(fs::exists(copy)) << copy << " is left behind";
        expectNoLeftovers();
    }
}

// What an attacker running as the user does: swap the verified package in
// the user's folder for another before the privileged step reads it.
TEST_F(PackageManager, ASwappedPackageIsNeverInstalled) {
    const std::string evilPackage = "EVIL" + std::string(deb_.size() - 4, '!');
    writeFile(root_ + "/evil.deb", evilPackage);
    for (const char* dialog : {"zenity", "kdialog"}) fake(dialog, 1);
    fake("dpkg", 0);
    fake("sudo", 1);

    // Swapped at the last moment before root starts: nothing is installed.
    fake("pkexec", 0, "", "for a; do case $a in */package.deb) cat " + root_ + "/evil.deb > \"$a\";; esac; done\n");
    EXPECT_EQ(installUpdate(deb_, PackageKind::Deb, places()).error(), "Failed to install package");
    for (const auto& line : logLines()) EXPECT_FALSE(line.starts_with("dpkg")) << line;
    expectNoLeftovers();

    // Swapped over and over while installs run: every install gets the
    // verified bytes or fails.
    fs::remove(log_);
    fake("pkexec", 0);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const std::string spare = root_ + "/spare.deb";
        while (!stop) {
            writeFile(spare, evilPackage);
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(root_ + "/tmp", ignored)) {
                const std::string package = entry.path().string() + "/package.deb";
                // Both names stay: nothing is made in a folder the install removes.
                if (renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, package.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
            }
        }
    });
    int installed = 0;
    for (int i = 0; i < 6; ++i) {
        const Status result = installUpdate(deb_, PackageKind::Deb, places());
        if (result) {
            ++installed;
        } else {
            EXPECT_EQ(result.error(), "Failed to install package");
        }
    }
    stop = true;
    swapper.join();
    const auto log = logLines();
    EXPECT_GT(swaps, 0) << "the swapper never reached a package";
    EXPECT_EQ(std::ranges::count(log, "dpkg -i ROOT/package.deb | package=!<arch>"), installed);
    for (const auto& line : log) EXPECT_EQ(line.find("EVIL"), std::string::npos) << line;
    expectNoLeftovers();
}

}  // namespace
}  // namespace kivo