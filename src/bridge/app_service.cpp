#include "bridge/app_service.h"

namespace kivo {

AppService::AppService() : Service("app") {
    addCommand("version", RunsOn::MainThread,
               [this](Invocation& call) { call.resolver->resolve(host().identity().versionText); });
}

}  // namespace kivo
