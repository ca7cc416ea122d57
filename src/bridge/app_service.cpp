/*
 * Offers the page two commands answered on the main thread: the host's version text, and the
 * package kind's name or JSON null when none is determined.
 */
#include "bridge/app_service.h"

#include <string>

#include "common/package_kind.h"

namespace kivo {

AppService::AppService() : Service("app") {
    addCommand("version", RunsOn::MainThread,
               [this](Invocation& call) { call.resolver->resolve(host().identity().versionText); });
    addCommand("bundle_type", RunsOn::MainThread, [](Invocation& call) {
        auto kind = currentPackageKind();
        call.resolver->resolve(kind ? nlohmann::json(std::string(packageKindName(*kind))) : nlohmann::json(nullptr));
    });
}

}  // namespace kivo
