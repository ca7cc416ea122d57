#include "integration/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

namespace kivo {
namespace {

TEST(SingleInstanceNames, BusNameAndObjectPath) {
    EXPECT_EQ(singleInstanceBusName("chat.kivo.desktop"), "chat.kivo.desktop.SingleInstance");
    EXPECT_EQ(singleInstanceObjectPath("chat.kivo.desktop.SingleInstance"), "/chat/kivo/desktop/SingleInstance");
    EXPECT_EQ(singleInstanceBusName("com.example.app-x"), "com.example.app-x.SingleInstance");
    EXPECT_EQ(singleInstanceObjectPath("com.example.app-x.SingleInstance"), "/com/example/app_x/SingleInstance");
}

TEST(SingleInstanceNames, SessionBusAddress) {
    auto env = [](std::map<std::string, std::string> vars) -> EnvLookup {
        return [vars](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(std::string(name));
            return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
    };
    EXPECT_EQ(sessionBusAddress(env({{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/a"}, {"XDG_RUNTIME_DIR", "/r"}})),
              "unix:path=/a");
    EXPECT_EQ(sessionBusAddress(env({{"XDG_RUNTIME_DIR", "/run/user/7"}})), "unix:path=/run/user/7/bus");
    EXPECT_EQ(sessionBusAddress(env({})), "unix:path=/run/user/" + std::to_string(getuid()) + "/bus");
}

}  // namespace
}  // namespace kivo
