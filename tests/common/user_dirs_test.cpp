/*
 * Checks how directory paths are worked out from an environment that each test hands over as a
 * lookup function, so the variables of the machine running the tests stay out of the results.
 * Tables of small environments cover absolute, relative, empty and unset values, and one table
 * feeds text straight to the parser of the user directories file. The last test joins the two: it
 * points the config directory at a temporary folder, then asks for the same directories before and
 * after the file is written.
 */
#include "common/user_dirs.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace kivo {
namespace {

// The lambda captures the map by value, so the returned lookup owns its variables and outlives the
// argument. A name that is not in the map gives nullopt while one mapped to "" gives an empty
// string, which lets the tables tell unset from set but empty.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

// An override counts only when it is an absolute path: "d" and "c/" both lead back to the default
// under HOME. The last row also gives HOME a trailing slash, and "/h/" must still yield
// "/h/.local/share" without a doubled separator.
TEST(UserDirs, DataAndConfigDirectories) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* data;
        const char* config;
    } cases[] = {
        {"xdg absolute", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, "/d", "/c"},
        {"xdg relative ignored", {{"HOME", "/h"}, {"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", "c/"}},
         "/h/.local/share", "/h/.config"},
        {"xdg empty ignored", {{"HOME", "/h/"}, {"XDG_DATA_HOME", ""}}, "/h/.local/share", "/h/.config"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(userDataDirectory(fakeEnv(c.env)), c.data) << c.name;
        EXPECT_EQ(userConfigDirectory(fakeEnv(c.env)), c.config) << c.name;
    }
}

// The home found without HOME depends on the account running the test, so no literal can be
// expected. The test checks that it is absolute and then uses it as the base for the data
// directory.
TEST(UserDirs, MissingHomeFallsBackToThePasswordDatabase) {
    auto home = homeDirectory(fakeEnv({}));
    ASSERT_TRUE(home.has_value());
    EXPECT_TRUE(home->starts_with('/'));
    EXPECT_EQ(userDataDirectory(fakeEnv({})), joinPath(*home, ".local/share"));
}

// The three differ in what happens without a usable variable: the cache falls back to a folder
// under HOME, the temporary directory to "/tmp", and the runtime directory to nothing, which is
// why its expectation is an optional.
TEST(UserDirs, CacheRuntimeAndTemporaryDirectories) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* cache;
        std::optional<std::string> runtime;
        const char* temp;
    } cases[] = {
        {"xdg absolute", {{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}, {"XDG_RUNTIME_DIR", "/run/user/7"}, {"TMPDIR", "/t"}},
         "/c", "/run/user/7", "/t"},
        {"unset", {{"HOME", "/h"}}, "/h/.cache", std::nullopt, "/tmp"},
        {"relative ignored", {{"HOME", "/h"}, {"XDG_CACHE_HOME", "c"}, {"XDG_RUNTIME_DIR", "r"}, {"TMPDIR", "t"}},
         "/h/.cache", std::nullopt, "/tmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(userCacheDirectory(fakeEnv(c.env)), c.cache) << c.name;
        EXPECT_EQ(userRuntimeDirectory(fakeEnv(c.env)), c.runtime) << c.name;
        EXPECT_EQ(temporaryDirectory(fakeEnv(c.env)), c.temp) << c.name;
    }
}

// Order and spelling of the entries are kept, so "/a/" keeps its trailing slash.
// "share::/opt/share:" splits into "share", "", "/opt/share" and "", of which just the third is
// absolute. When no entry survives, the result is the same fallback as for an unset variable.
TEST(UserDirs, SystemDataDirectories) {
    const std::vector<std::string> fallback{"/usr/local/share", "/usr/share"};
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> directories;
    } cases[] = {
        {"unset", {}, fallback},
        {"empty", {{"XDG_DATA_DIRS", ""}}, fallback},
        {"in order", {{"XDG_DATA_DIRS", "/b:/a/"}}, {"/b", "/a/"}},
        {"relative and empty entries left out", {{"XDG_DATA_DIRS", "share::/opt/share:"}}, {"/opt/share"}},
        {"only relative entries", {{"XDG_DATA_DIRS", "share"}}, fallback},
    };
    for (const auto& c : cases) EXPECT_EQ(systemDataDirectories(fakeEnv(c.env)), c.directories) << c.name;
}

// The name "MUSIC" is matched as the whole part between "XDG_" and "_DIR", and "/h" replaces a
// leading $HOME. That variable has to be followed by a slash or the closing quote, so "$HOMEMusic"
// is refused. A line that is not accepted leaves the result empty instead of falling back to a
// default.
TEST(UserDirs, LinesOfTheUserDirsFile) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> music;
    } cases[] = {
        {"home relative", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/h/Music"},
        {"absolute", "XDG_MUSIC_DIR=\"/srv/music\"", "/srv/music"},
        {"home itself", "XDG_MUSIC_DIR=\"$HOME\"", "/h"},
        {"blanks and escapes", "  XDG_MUSIC_DIR = \"$HOME/My \\\"Tunes\\\"\"", "/h/My \"Tunes\""},
        {"last line counts", "XDG_MUSIC_DIR=\"$HOME/A\"\nXDG_MUSIC_DIR=\"$HOME/B\"", "/h/B"},
        {"comment", "# XDG_MUSIC_DIR=\"$HOME/Music\"", std::nullopt},
        {"other directory", "XDG_VIDEOS_DIR=\"$HOME/Videos\"", std::nullopt},
        {"longer name", "XDG_MUSICAL_DIR=\"$HOME/Musical\"", std::nullopt},
        {"relative", "XDG_MUSIC_DIR=\"Music\"", std::nullopt},
        {"variable prefix only", "XDG_MUSIC_DIR=\"$HOMEMusic\"", std::nullopt},
        {"unquoted", "XDG_MUSIC_DIR=$HOME/Music", std::nullopt},
        {"unclosed quote", "XDG_MUSIC_DIR=\"$HOME/Music", std::nullopt},
        {"empty file", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(userDirectoryFromFile(c.text, "MUSIC", "/h"), c.music) << c.name;
}

TEST(UserDirs, UserDirectoriesWithAndWithoutTheFile) {
    const TempFolder folder("user-dirs");
    const auto root = folder.path();
    std::filesystem::create_directories(root / "config");
    // XDG_CONFIG_HOME leads the lookup into the temporary folder while HOME stays the made-up
    // "/h", so the expected paths can be literals.
    const auto env = fakeEnv({{"HOME", "/h"}, {"XDG_CONFIG_HOME", (root / "config").string()}});

    // Without the file only the desktop has its conventional place.
    EXPECT_EQ(userDirectory(UserDirectory::Desktop, env), "/h/Desktop");
    EXPECT_EQ(userDirectory(UserDirectory::Music, env), std::nullopt);

    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the lookups below read it. They use the same env as the two above, so an answer
    // remembered from before the file existed would fail here.
    std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                         "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
                                                         "XDG_DOWNLOAD_DIR=\"/data/dl\"\n"
                                                         "XDG_MUSIC_DIR=\"$HOME/Music\"\n"
                                                         "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n"
                                                         "XDG_PUBLICSHARE_DIR=\"$HOME/Public\"\n"
                                                         "XDG_TEMPLATES_DIR=\"$HOME/Templates\"\n"
                                                         "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n";
    // The eight paths all differ, so an enumerator tied to the wrong key shows up. Desktop now
    // gives "/h/Schreibtisch", which shows that the file wins over the conventional place.
    const std::pair<UserDirectory, const char*> cases[] = {
        {UserDirectory::Desktop, "/h/Schreibtisch"}, {UserDirectory::Documents, "/h/Docs"},
        {UserDirectory::Download, "/data/dl"},       {UserDirectory::Music, "/h/Music"},
        {UserDirectory::Pictures, "/h/Pictures"},    {UserDirectory::PublicShare, "/h/Public"},
        {UserDirectory::Templates, "/h/Templates"},  {UserDirectory::Videos, "/h/Videos"},
    };
    for (const auto& [which, expected] : cases) EXPECT_EQ(userDirectory(which, env), expected) << expected;
}

}  // namespace
}  // namespace kivo
