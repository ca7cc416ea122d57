/*
 * Pins down the strings a second launch depends on: the bus name, the object path, the bus address
 * and the activation token. The address and token functions read variables through a lookup passed
 * to them, so the tests give them one backed by a map and leave the process environment alone. No
 * bus is contacted.
 */
#include "integration/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

namespace kivo {
namespace {

TEST(SingleInstanceNames, BusNameAndObjectPath) {
    EXPECT_EQ(singleInstanceBusName("chat.kivo.desktop"), "chat.kivo.desktop.SingleInstance");
    // Dots become slashes. In the `app-x` case the dash also becomes an underscore, because D-Bus
    // allows dashes in bus names but not in object paths.
    EXPECT_EQ(singleInstanceObjectPath("chat.kivo.desktop.SingleInstance"), "/chat/kivo/desktop/SingleInstance");
    EXPECT_EQ(singleInstanceBusName("com.example.app-x"), "com.example.app-x.SingleInstance");
    EXPECT_EQ(singleInstanceObjectPath("com.example.app-x.SingleInstance"), "/com/example/app_x/SingleInstance");
}

EnvLookup fakeEnvironment(std::map<std::string, std::string> vars) {
    // The map is captured by value because the lookup outlives this function's parameter.
    return [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
}

TEST(SingleInstanceNames, SessionBusAddress) {
    auto env = fakeEnvironment;
    EXPECT_EQ(sessionBusAddress(env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/a"}, {"XDG_RUNTIME_DIR", "/r"}})),
              "unix:path=/a");
    EXPECT_EQ(sessionBusAddress(env({{"XDG_RUNTIME_DIR", "/run/user/7"}})), "unix:path=/run/user/7/bus");
    // With neither variable set, the path is built from the user id: 1000 gives
    // `unix:path=/run/user/1000/bus`.
    EXPECT_EQ(sessionBusAddress(env({})), "unix:path=/run/user/" + std::to_string(getuid()) + "/bus");
}

TEST(SingleInstanceHandOver, ActivationTokenOfTheLauncher) {
    // A token of exactly this length is kept. One character more gives no token at all, and
    // `DESKTOP_STARTUP_ID` is then not used, unlike when the first variable is empty.
    const std::string longest(kMaxActivationTokenSize, 't');
    const struct {
        const char* name;
        std::map<std::string, std::string> vars;
        std::string token;
    } cases[] = {
        {"none", {}, ""},
        {"xdg-activation", {{"XDG_ACTIVATION_TOKEN", "abc"}}, "abc"},
        {"startup notification", {{"DESKTOP_STARTUP_ID", "gnome-shell/kivo/1-2-host_TIME42"}},
         "gnome-shell/kivo/1-2-host_TIME42"},
        {"xdg-activation wins", {{"XDG_ACTIVATION_TOKEN", "xdg"}, {"DESKTOP_STARTUP_ID", "sn"}}, "xdg"},
        {"an empty one is none", {{"XDG_ACTIVATION_TOKEN", ""}, {"DESKTOP_STARTUP_ID", "sn"}}, "sn"},
        {"at the size limit", {{"XDG_ACTIVATION_TOKEN", longest}}, longest},
        {"past the size limit", {{"XDG_ACTIVATION_TOKEN", longest + "t"}, {"DESKTOP_STARTUP_ID", "sn"}}, ""},
        {"not UTF-8", {{"XDG_ACTIVATION_TOKEN", "a\xff"}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(launchActivationToken(fakeEnvironment(c.vars)), c.token) << c.name;
}

}  // namespace
}  // namespace kivo
