/*
 * Checks the running program's path against the /proc/self/exe link, then that a non-empty
 * AppImage path is preferred to it for starting the program again.
 */
#include "common/program_path.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

namespace kivo {
namespace {

TEST(ProgramPath, RunningExecutableAndWhatStartsItAgain) {
    auto running = runningExecutablePath();
    // Must stop here on failure, since the checks and the table below dereference the result.
    ASSERT_TRUE(running) << running.error();
    char resolved[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", resolved), nullptr);
    EXPECT_EQ(*running, resolved);

    struct Case {
        const char* name;
        std::optional<std::string> appImage;
        std::string expected;
    } cases[] = {
        {"from an AppImage", "/home/u/Apps/KIVO.AppImage", "/home/u/Apps/KIVO.AppImage"},
        {"no AppImage", std::nullopt, *running},
        {"empty variable", "", *running},
    };
    for (const auto& c : cases) {
        auto path = launchablePath(c.appImage);
        ASSERT_TRUE(path) << c.name;
        EXPECT_EQ(*path, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace kivo
