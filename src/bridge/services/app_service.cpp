#include "bridge/services/app_service.h"

#include <string>

#include "common/package_kind.h"

namespace kivo {

namespace {

// The version of the bridge protocol and page scripts this shell speaks;
// pages may check it before using newer commands.
constexpr char kLumenVersion[] = "2.12.0";

}  // namespace

// register_listener and remove_listener are not offered on this platform:
// without a command of that name, routing answers the not-found text.
AppService::AppService() : Service("app") {
    addCommand("version", RunsOn::MainThread,
               [this](Invocation& call) { call.resolver->resolve(host().identity().versionText); });
    addCommand("name", RunsOn::MainThread,
               [this](Invocation& call) { call.resolver->resolve(host().identity().productName); });
    addCommand("identifier", RunsOn::MainThread,
               [this](Invocation& call) { call.resolver->resolve(host().identity().identifier); });
    addCommand("lumen_version", RunsOn::MainThread, [](Invocation& call) { call.resolver->resolve(kLumenVersion); });
    addCommand("supports_multiple_windows", RunsOn::MainThread,
               [](Invocation& call) { call.resolver->resolve(true); });
    addCommand("bundle_type", RunsOn::MainThread, [](Invocation& call) {
        auto kind = currentPackageKind();
        call.resolver->resolve(kind ? nlohmann::json(std::string(packageKindName(*kind))) : nlohmann::json(nullptr));
    });
}

}  // namespace kivo
