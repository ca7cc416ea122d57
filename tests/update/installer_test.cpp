// Installing updates on real files and with stand-in package-manager
// programs: what ends up at the AppImage's path, what is left behind, and
// which programs ran with which arguments.
#include "update/installer.h"
#include "update_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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
        root_ = makeDir("/tmp/kivo-install-XXXXXX");
        target_ = root_ + "/apps/KIVO.AppImage";
        fs::create_directories(root_ + "/apps");
        fs::create_directories(root_ + "/tmp");
        writeFile(target_, "old program", 0751);
    }
    void TearDown() override {
        fs::remove_all(root_);
        for (const auto& dir : extra_) fs::remove_all(dir);
    }

    std::string makeDir(std::string pattern) {
        if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp " << pattern;
        return pattern;
    }

    InstallPlaces places() const { return {target_, {root_ + "/tmp"}}; }

    // Nothing of an install may stay behind in the candidate or the
    // AppImage's directory.
    void expectNoLeftovers() {
        for (const auto& dir : {root_ + "/tmp", root_ + "/apps"})
            for (const auto& entry : fs::directory_iterator(dir))
                EXPECT_EQ(entry.path().string(), target_) << "left behind";
    }

    std::string root_;
    std::string target_;
    std::vector<std::string> extra_;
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
    const std::string other = makeDir("/dev/shm/kivo-install-XXXXXX");
    extra_.push_back(other);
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

// pkexec, zenity, kdialog and sudo stand-ins, first in PATH; each records
// its name, arguments and standard input, and the package it was given.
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
    void fake(const std::string& name, int status, const std::string& output = "") {
        const std::string script =
            "#!/bin/sh\n"
            "input=''\n"
            "if [ \"$1\" = -S ]; then read -r input; fi\n"
            "package=''\n"
            "for a in \"$@\"; do case \"$a\" in */package.*) package=$(/usr/bin/head -c 7 \"$a\");; esac; done\n"
            "echo \"" + name + " $* | stdin=$input | package=$package\" >> " + log_ + "\n"
            "printf '%s' '" + output + "'\n"
            "exit " + std::to_string(status) + "\n";
        writeFile(bin_ + "/" + name, script, 0755);
    }

    std::vector<std::string> logLines() {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            // The temporary directory's name is random: keep its place only.
            const auto at = line.find(root_ + "/tmp/lumen_deb_update");
            if (at != std::string::npos) line.replace(at, line.find("/package.deb", at) - at, "TMP");
            lines.push_back(line);
        }
        return lines;
    }

    const std::vector<std::uint8_t> deb_ = bytesOf("!<arch>\ndebian-binary   package body");
    std::string bin_, log_, oldPath_;
};

TEST_F(PackageManager, TheFirstWayThatWorksInstalls) {
    const std::string pkg = "package=!<arch>";  // the first line of what the program was given
    struct Case {
        const char* name;
        std::vector<std::tuple<std::string, int, std::string>> fakes;
        std::vector<std::string> missing;  // dialogs that cannot be started at all
        std::string error;
        std::vector<std::string> log;
    };
    const std::string dpkg = "dpkg -i TMP/package.deb";
    const Case cases[] = {
        {"pkexec", {{"pkexec", 0, ""}}, {}, "", {"pkexec " + dpkg + " | stdin= | " + pkg}},
        {"password through zenity", {{"pkexec", 126, ""}, {"zenity", 0, "  s3cret \n"}, {"sudo", 0, ""}}, {}, "",
         {"pkexec " + dpkg + " | stdin= | " + pkg,
          "zenity --password --title=Authentication Required --text=Enter your password to install the update: | "
          "stdin= | package=",
          "sudo -S " + dpkg + " | stdin=s3cret | " + pkg}},
        {"kdialog when zenity is cancelled", {{"pkexec", 1, ""}, {"zenity", 1, ""}, {"kdialog", 0, "pw"}, {"sudo", 0, ""}},
         {}, "", {"pkexec " + dpkg + " | stdin= | " + pkg,
              "zenity --password --title=Authentication Required --text=Enter your password to install the update: | "
              "stdin= | package=",
              "kdialog --password Enter your password to install the update: | stdin= | package=",
              "sudo -S " + dpkg + " | stdin=pw | " + pkg}},
        {"kdialog when zenity cannot be started", {{"pkexec", 1, ""}, {"kdialog", 0, "pw"}, {"sudo", 0, ""}},
         {"zenity"}, "", {"pkexec " + dpkg + " | stdin= | " + pkg,
              "kdialog --password Enter your password to install the update: | stdin= | package=",
              "sudo -S " + dpkg + " | stdin=pw | " + pkg}},
        {"no dialog can be started: plain sudo", {{"pkexec", 1, ""}, {"sudo", 0, ""}}, {"zenity", "kdialog"}, "",
         {"pkexec " + dpkg + " | stdin= | " + pkg, "sudo " + dpkg + " | stdin= | " + pkg}},
        {"no dialogs: plain sudo", {{"pkexec", 1, ""}, {"sudo", 0, ""}}, {}, "",
         {"pkexec " + dpkg + " | stdin= | " + pkg, "sudo " + dpkg + " | stdin= | " + pkg}},
        {"nothing works", {{"pkexec", 1, ""}, {"sudo", 1, ""}}, {}, "Failed to install package",
         {"pkexec " + dpkg + " | stdin= | " + pkg, "sudo " + dpkg + " | stdin= | " + pkg}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(bin_);
        fs::create_directories(bin_);
        fs::remove(log_);
        // Without a stand-in the real program must not run: shadow the
        // dialogs with ones that fail.
        for (const char* dialog : {"zenity", "kdialog"}) fake(dialog, 1);
        for (const auto& [name, status, output] : c.fakes) fake(name, status, output);
        for (const auto& name : c.missing) fs::remove(bin_ + "/" + name);
        const Status result = installUpdate(deb_, PackageKind::Deb, places());
        EXPECT_EQ(result ? std::string() : result.error(), c.error);
        auto log = logLines();
        // The failing dialogs of the shadowing are not part of the story.
        std::erase_if(log, [&](const std::string& line) {
            for (const auto& [name, status, output] : c.fakes)
                if (line.starts_with(name + " ")) return false;
            return line.starts_with("zenity ") || line.starts_with("kdialog ");
        });
        EXPECT_EQ(log, c.log);
        expectNoLeftovers();
    }
}

}  // namespace
}  // namespace kivo
