// The path commands as the page calls them, and the base directories under
// a made-up environment.
#include "bridge/services/path_service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "common/path_text.h"
#include "common/program_path.h"
#include "service_fixture.h"
#include "support/temp_folder.h"

namespace kivo {
namespace {

using nlohmann::json;
using testing::PageAnswer;
using testing::ServiceFixture;

// Calls a PathService through the fixture's invoke and compares the whole PageAnswer, so a changed
// word in an error fails a test just as a wrong path does. Rows of PathCall pair a command and its
// JSON arguments with the expected answer, and argError builds the longer argument errors. Two
// things the service reads are put under control: the process's working directory, which is moved
// to a temporary folder and put back, and the environment, which fakeEnv replaces. The base
// directory table runs twice against one service, before and after user-dirs.dirs is written, so
// the order of those steps matters.
struct PathCall {
    const char* command;
    json args;
    PageAnswer answer;
};

// Puts the shared wording around a detail: argError("ext", "basename", "X") names ext as the
// argument and basename as the command, then adds a colon and X. The key comes before the command
// here, and swapping the two still compiles.
PageAnswer argError(const char* key, const char* command, const std::string& detail) {
    return PageAnswer::error(std::string("invalid args `") + key + "` for command `" + command + "`: " + detail);
}

// The expected values follow from the text of the paths alone. In "a/./b/../c/" the "." drops out
// and ".." takes away b, which leaves "a/c/" with its closing slash. In "/a/../../b" the second
// ".." finds nothing above the root and is dropped, which leaves "/b".
TEST(PathService, ArithmeticCommands) {
    ServiceFixture f;
    auto path = f.add(std::make_shared<PathService>());
    // Expected for the root and for an empty path. A bare "file.txt" does have a parent, ".", and
    // a closing slash does not count as a part, so "/home/u/" gives "/home".
    const auto noParent = PageAnswer::error("path does not have a parent");
    // A leading dot does not start an extension, so ".profile" has none, while "file.tar.gz" gives
    // just what follows its last dot, "gz".
    const auto noExtension = PageAnswer::error("path does not have an extension");
    // The last part must be a plain name: "/home/u/" still gives "u", but "/", ".." and "" end
    // here.
    const auto noBase = PageAnswer::error("path does not have a basename");
    // In resolve an absolute piece starts the path over, so "/x" followed by "/" is "/". A null
    // ext counts as not given, whereas a number is an argument error.
    const PathCall calls[] = {
        {"normalize", {{"path", "a/./b/../c/"}}, PageAnswer::of("a/c/")},
        {"normalize", {{"path", ""}}, PageAnswer::of(".")},
        {"normalize", {{"path", "."}}, PageAnswer::of(".")},
        {"normalize", {{"path", ".."}}, PageAnswer::of("..")},
        {"normalize", {{"path", "/"}}, PageAnswer::of("/")},
        {"normalize", {{"path", "/a/../../b"}}, PageAnswer::of("/b")},
        {"join", {{"paths", {"a", "b", "c.txt"}}}, PageAnswer::of("a/b/c.txt")},
        {"join", {{"paths", json::array()}}, PageAnswer::of(".")},
        {"join", {{"paths", {"", ""}}}, PageAnswer::of(".")},
        {"join", {{"paths", {"a", ".."}}}, PageAnswer::of(".")},
        {"join", {{"paths", {".."}}}, PageAnswer::of("..")},
        {"join", {{"paths", {"/", "a/"}}}, PageAnswer::of("/a/")},
        {"resolve", {{"paths", {"/x", "y", "../z"}}}, PageAnswer::of("/x/z")},
        {"resolve", {{"paths", {"/x", "/"}}}, PageAnswer::of("/")},
        {"dirname", {{"path", "/home/u/file.txt"}}, PageAnswer::of("/home/u")},
        {"dirname", {{"path", "/home/u/"}}, PageAnswer::of("/home")},
        {"dirname", {{"path", "file.txt"}}, PageAnswer::of(".")},
        {"dirname", {{"path", "/"}}, noParent},
        {"dirname", {{"path", ""}}, noParent},
        {"extname", {{"path", "/home/u/file.tar.gz"}}, PageAnswer::of("gz")},
        {"extname", {{"path", "/home/u/.profile"}}, noExtension},
        {"extname", {{"path", "/home/u/"}}, noExtension},
        {"extname", {{"path", ".."}}, noExtension},
        {"extname", {{"path", ""}}, noExtension},
        {"basename", {{"path", "/home/u/file.txt"}}, PageAnswer::of("file.txt")},
        {"basename", {{"path", "/home/u/file.txt"}, {"ext", ".txt"}}, PageAnswer::of("file")},
        {"basename", {{"path", "/home/u/file.txt"}, {"ext", nullptr}}, PageAnswer::of("file.txt")},
        {"basename", {{"path", "/home/u/"}}, PageAnswer::of("u")},
        {"basename", {{"path", "/"}}, noBase},
        {"basename", {{"path", ".."}}, noBase},
        {"basename", {{"path", ""}}, noBase},
        {"is_absolute", {{"path", "/a"}}, PageAnswer::of(true)},
        {"is_absolute", {{"path", "a"}}, PageAnswer::of(false)},
        {"is_absolute", {{"path", ""}}, PageAnswer::of(false)},
        // Argument errors.
        {"normalize", json::object(), argError("path", "normalize", "command normalize missing required key path")},
        {"join", {{"paths", "a"}}, argError("paths", "join", "[json.exception.type_error.302] type must be array, but is string")},
        {"resolve", {{"paths", {"a", 1}}}, argError("paths", "resolve", "[json.exception.type_error.302] type must be string, but is number")},
        {"basename", {{"path", "a"}, {"ext", 1}}, argError("ext", "basename", "[json.exception.type_error.302] type must be string, but is number")},
        {"is_absolute", {{"path", nullptr}}, argError("path", "is_absolute", "[json.exception.type_error.302] type must be string, but is null")},
    };
    for (const auto& c : calls) EXPECT_EQ(f.invoke(*path, c.command, c.args), c.answer) << c.command << " " << c.args;
    // A bytes payload does not fit the JSON args of a PathCall row, so this case goes through
    // invokeBytes on its own.
    EXPECT_EQ(f.invokeBytes(*path, "dirname", Bytes{1}),
              argError("path", "dirname",
                       "command dirname expected a value for key path but the IPC call used a bytes payload"));
}

// The working directory belongs to the whole process, so the checks use EXPECT and not ASSERT: a
// mismatch must not skip the line that puts it back.
TEST(PathService, ResolveStartsAtTheCurrentDirectory) {
    ServiceFixture f;
    auto path = f.add(std::make_shared<PathService>());
    const auto before = std::filesystem::current_path();
    const TempFolder folder("path-service-cwd");
    const auto dir = folder.path() / "cwd";
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    // Read back from the system instead of taken from dir, because the system reports the
    // directory with symbolic links resolved and the two texts may differ.
    const std::string here = std::filesystem::current_path().string();
    EXPECT_EQ(f.invoke(*path, "resolve", {{"paths", json::array()}}), PageAnswer::of(here));
    // The empty piece adds nothing and ".." cancels "a/", which leaves "b" below the working
    // directory.
    EXPECT_EQ(f.invoke(*path, "resolve", {{"paths", {"a/", "", "../b"}}}), PageAnswer::of(here + "/b"));
    // A working directory that was removed can no longer be read.
    std::filesystem::remove(dir);
    // A relative piece needs the working directory as its start, so the failed read becomes the
    // answer instead of a path made from "a" alone.
    EXPECT_EQ(f.invoke(*path, "resolve", {{"paths", {"a"}}}),
              PageAnswer::error("failed to read current dir: No such file or directory"));
    std::filesystem::current_path(before);
}

// The returned function owns its copy of the map, so it stays valid after this call ends. A name
// that is not in the map gives nullopt, which differs from a variable set to an empty text.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
        // The map has the default comparison for std::string, so find needs a real string and not
        // the view.
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(PathService, BaseDirectories) {
    const TempFolder folder("path-service-dirs");
    const auto root = folder.path();
    const std::string config = (root / "config").string();
    // The configuration folder must exist on disk because user-dirs.dirs is written into it below.
    // The other directories in env are just names that show up in the answers.
    std::filesystem::create_directories(config);
    const auto env = fakeEnv({{"HOME", "/h"},
                              {"XDG_CONFIG_HOME", config},
                              {"XDG_DATA_HOME", "/d"},
                              {"XDG_CACHE_HOME", "/c"},
                              {"XDG_RUNTIME_DIR", "/run/user/5"},
                              {"TMPDIR", "/t"}});
    ServiceFixture f;
    // Becomes the last part of the app's own directories, numbers 13 to 16, and the part before
    // "logs" in 17.
    f.host.identityValue.identifier = "chat.kivo.test";
    auto path = f.add(std::make_shared<PathService>(env));
    auto executable = runningExecutablePath();
    // Stops here when the program's path is unknown, since the next line dereferences it.
    ASSERT_TRUE(executable);
    const std::string resources = *pathParent(*executable);
    const auto unknown = PageAnswer::error("unknown path");

    // Each row holds the answers before and after user-dirs.dirs exists. Where both are equal the
    // file has no say. Most user folders are unknown without it, but number 18 falls back to
    // "/h/Desktop" and then follows the file to "/h/Bureau".
    struct Case {
        std::uint32_t number;
        PageAnswer withoutFile;
        PageAnswer withFile;
    } cases[] = {
        {1, unknown, PageAnswer::of("/h/Music")},
        {2, PageAnswer::of("/c"), PageAnswer::of("/c")},
        {3, PageAnswer::of(config), PageAnswer::of(config)},
        {4, PageAnswer::of("/d"), PageAnswer::of("/d")},
        {5, PageAnswer::of("/d"), PageAnswer::of("/d")},
        {6, unknown, PageAnswer::of("/h/Documents")},
        {7, unknown, PageAnswer::of("/srv/downloads")},
        {8, unknown, PageAnswer::of("/h/Pictures")},
        {9, unknown, PageAnswer::of("/h/Public")},
        {10, unknown, PageAnswer::of("/h/Videos")},
        {11, PageAnswer::of(resources), PageAnswer::of(resources)},
        {12, PageAnswer::of("/t"), PageAnswer::of("/t")},
        {13, PageAnswer::of(config + "/chat.kivo.test"), PageAnswer::of(config + "/chat.kivo.test")},
        {14, PageAnswer::of("/d/chat.kivo.test"), PageAnswer::of("/d/chat.kivo.test")},
        {15, PageAnswer::of("/d/chat.kivo.test"), PageAnswer::of("/d/chat.kivo.test")},
        {16, PageAnswer::of("/c/chat.kivo.test"), PageAnswer::of("/c/chat.kivo.test")},
        {17, PageAnswer::of("/d/chat.kivo.test/logs"), PageAnswer::of("/d/chat.kivo.test/logs")},
        {18, PageAnswer::of("/h/Desktop"), PageAnswer::of("/h/Bureau")},
        {19, PageAnswer::of("/h/.local/bin"), PageAnswer::of("/h/.local/bin")},
        {20, PageAnswer::of("/d/fonts"), PageAnswer::of("/d/fonts")},
        {21, PageAnswer::of("/h"), PageAnswer::of("/h")},
        {22, PageAnswer::of("/run/user/5"), PageAnswer::of("/run/user/5")},
        {23, unknown, PageAnswer::of("/h/Templates")},
    };
    // Has to run before the file is written. The same service is asked again afterwards, so an
    // answer remembered from this pass would fail the second one.
    for (const auto& c : cases)
        EXPECT_EQ(f.invoke(*path, "resolve_directory", {{"directory", c.number}}), c.withoutFile) << c.number;

    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the next loop reads it. "$HOME/Bureau" is expected as "/h/Bureau", with HOME taken
    // from env, while "/srv/downloads" stays as written.
    std::ofstream(std::filesystem::path(config) / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\n"
           "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOWNLOAD_DIR=\"/srv/downloads\"\n"
           "XDG_TEMPLATES_DIR=\"$HOME/Templates\"\nXDG_PUBLICSHARE_DIR=\"$HOME/Public\"\n"
           "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n"
           "XDG_PICTURES_DIR=\"$HOME/Pictures\"\nXDG_VIDEOS_DIR=\"$HOME/Videos\"\n";
    for (const auto& c : cases)
        EXPECT_EQ(f.invoke(*path, "resolve_directory", {{"directory", c.number}}), c.withFile) << c.number;

    // A given path is appended to the directory, and an empty or null one leaves it as it is. The
    // numbers 0 and 24 sit just outside the accepted range of 1 to 23.
    const PathCall calls[] = {
        {"resolve_directory", {{"directory", 14}, {"path", "db/main.sqlite"}},
         PageAnswer::of("/d/chat.kivo.test/db/main.sqlite")},
        {"resolve_directory", {{"directory", 21}, {"path", ""}}, PageAnswer::of("/h")},
        {"resolve_directory", {{"directory", 21}, {"path", nullptr}}, PageAnswer::of("/h")},
        {"resolve_directory", {{"directory", 0}},
         argError("directory", "resolve_directory",
                  "invalid value: integer `0`, expected a base directory number from 1 to 23")},
        {"resolve_directory", {{"directory", 24}},
         argError("directory", "resolve_directory",
                  "invalid value: integer `24`, expected a base directory number from 1 to 23")},
        {"resolve_directory", {{"directory", "home"}},
         argError("directory", "resolve_directory", "invalid type: string \"home\", expected u32")},
        {"resolve_directory", json::object(),
         argError("directory", "resolve_directory", "command resolve_directory missing required key directory")},
    };
    for (const auto& c : calls) EXPECT_EQ(f.invoke(*path, c.command, c.args), c.answer) << c.args;
}

// XDG_RUNTIME_DIR is set here, but to the relative "run". Number 22 must then answer as unknown
// instead of handing the page a path that depends on the working directory.
TEST(PathService, DirectoriesThisSystemMayLack) {
    ServiceFixture f;
    auto path = f.add(std::make_shared<PathService>(fakeEnv({{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "run"}})));
    EXPECT_EQ(f.invoke(*path, "resolve_directory", {{"directory", 22}}), PageAnswer::error("unknown path"));
}

}  // namespace
}  // namespace kivo
