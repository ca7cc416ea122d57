/*
 * Runs the path text helpers over tables of literal inputs and expected results. Each table loop
 * goes on after a failing row, since the checks are EXPECT macros, and streams the input or the
 * row name so that a failure can be traced to its row. The expected values follow from the text
 * alone: the directory that relative parts start from is passed as an argument, so paths such as
 * /home/u need not exist on the test machine.
 */
#include "common/path_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kivo {
namespace {

// A path that cancels out becomes ".", and ".." is dropped at the root but kept once a relative
// path climbs past its start: in "a/../.." the first ".." removes a and the second stays. A
// trailing slash survives, so "a/b/../" gives "a/" where "a/b/.." gives "a".
TEST(PathText, Normalize) {
    struct Case {
        const char* path;
        const char* normal;
    } cases[] = {
        {"", "."},
        {".", "."},
        {"./", "./"},
        {"..", ".."},
        {"../", "../"},
        {"../..", "../.."},
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../a/../b", "../b"},
        {"a/./b/../c", "a/c"},
        {"a/./b/../c/", "a/c/"},
        {"a//b///c", "a/b/c"},
        {"/a/b/../../..", "/"},
        {"/a/b/", "/a/b/"},
        {"a/b/..", "a"},
        {"a/b/../", "a/"},
        {"./a", "a"},
        {"x/.../y", "x/.../y"},  // "..." is a name
    };
    for (const auto& c : cases) EXPECT_EQ(normalizePath(c.path), c.normal) << '"' << c.path << '"';
}

TEST(PathText, JoinAndResolve) {
    using Parts = std::vector<std::string>;
    struct Case {
        const char* name;
        Parts parts;
        const char* joined;
        const char* resolved;  // from /work/dir
    } cases[] = {
        {"nothing", {}, ".", "/work/dir"},
        {"only empty texts", {"", ""}, ".", "/work/dir"},
        {"empty text between", {"a", "", "b"}, "a/b", "/work/dir/a/b"},
        {"two names", {"a", "b"}, "a/b", "/work/dir/a/b"},
        {"parts with slashes", {"a/", "/b/", "c"}, "a/b/c", "/b/c"},
        {"absolute later part", {"a", "/b"}, "a/b", "/b"},
        {"absolute first part", {"/a", "b"}, "/a/b", "/a/b"},
        {"dot", {"."}, ".", "/work/dir"},
        {"dot dot", {".."}, "..", "/work"},
        {"above the start", {"a", "../../b"}, "../b", "/work/b"},
        {"back to the start", {"a", ".."}, ".", "/work/dir"},
        {"past the root", {"/", "../../.."}, "/", "/"},
        {"root alone", {"/"}, "/", "/"},
        {"trailing slash of the last part", {"a", "b/"}, "a/b/", "/work/dir/a/b/"},
        {"dots inside", {"a/./b", "./c/../d"}, "a/b/d", "/work/dir/a/b/d"},
    };
    // The same parts go through both functions because they differ on absolute later parts: {"a",
    // "/b"} joins to "a/b", but resolving restarts there and gives "/b". With {"a", "../../b"}
    // joining keeps one ".." while resolving spends it on /work/dir and gives "/work/b".
    for (const auto& c : cases) {
        EXPECT_EQ(joinPaths(c.parts), c.joined) << c.name;
        EXPECT_EQ(resolvePaths("/work/dir", c.parts), c.resolved) << c.name;
    }
}

TEST(PathText, Segments) {
    using Text = std::optional<std::string>;
    // Stands for an absent value, which is not the same as an empty one: "name." has an extension
    // that is present but empty, while "a" has none.
    const Text none;
    struct Case {
        const char* path;
        Text parent;
        Text base;
        Text extension;
    } cases[] = {
        {"", none, none, none},
        {"/", none, none, none},
        {"//", none, none, none},
        {".", ".", none, none},
        {"..", ".", none, none},
        {"a/..", "a", none, none},
        {"a", ".", "a", none},
        {"/a", "/", "a", none},
        {"//a", "/", "a", none},
        {"a/b", "a", "b", none},
        {"a//b/", "a", "b", none},
        {"/home/u/file.txt", "/home/u", "file.txt", "txt"},
        {"/home/u/file.txt/", "/home/u", "file.txt", "txt"},
        {"archive.tar.gz", ".", "archive.tar.gz", "gz"},
        {".profile", ".", ".profile", none},
        {"a/.config.json", "a", ".config.json", "json"},
        {"name.", ".", "name.", ""},
        {"dir.d/file", "dir.d", "file", none},
        {"../x.md", "..", "x.md", "md"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathParent(c.path), c.parent) << '"' << c.path << '"';
        EXPECT_EQ(pathBaseName(c.path), c.base) << '"' << c.path << '"';
        EXPECT_EQ(pathExtension(c.path), c.extension) << '"' << c.path << '"';
    }
}

// The second argument is matched as plain text with no dot added, so "txt" leaves "file." and
// ".txt" leaves "file".
TEST(PathText, BaseNameWithoutExtension) {
    struct Case {
        const char* path;
        const char* ext;
        std::optional<std::string> base;
    } cases[] = {
        {"/home/u/file.txt", ".txt", "file"},
        {"/home/u/file.txt", "txt", "file."},
        {"/home/u/file.txt", ".md", "file.txt"},
        {"/home/u/file.txt/", ".txt", "file"},
        {"/home/u/.txt", ".txt", ".txt"},  // nothing would be left
        {"/home/u/file.txt", "", "file.txt"},
        {"/", ".txt", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pathBaseName(c.path, c.ext), c.base) << c.path << " " << c.ext;
}

TEST(PathText, Absolute) {
    EXPECT_TRUE(isAbsolutePath("/"));
    EXPECT_TRUE(isAbsolutePath("/a/../b"));
    EXPECT_FALSE(isAbsolutePath(""));
    EXPECT_FALSE(isAbsolutePath("a/b"));
    EXPECT_FALSE(isAbsolutePath("./a"));
    EXPECT_FALSE(isAbsolutePath("~/a"));
}

}  // namespace
}  // namespace kivo
