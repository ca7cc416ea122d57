#include "common/user_dirs.h"

#include <gtest/gtest.h>

#include <map>

namespace kivo {
namespace {

EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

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

TEST(UserDirs, MissingHomeFallsBackToThePasswordDatabase) {
    auto home = homeDirectory(fakeEnv({}));
    ASSERT_TRUE(home.has_value());
    EXPECT_TRUE(home->starts_with('/'));
    EXPECT_EQ(userDataDirectory(fakeEnv({})), joinPath(*home, ".local/share"));
}

}  // namespace
}  // namespace kivo
