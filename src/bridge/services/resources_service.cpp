#include "bridge/services/resources_service.h"

#include "core/arguments.h"
#include "core/resources.h"

namespace kivo {

ResourcesService::ResourcesService() : Service("resources") {
    // On the main thread: the objects may own GTK objects (menus, tray
    // icons), whose release belongs there.
    addCommand("close", RunsOn::MainThread, [this](Invocation& call) {
        auto rid = arg<std::uint32_t>(call, "rid");
        if (!rid) return call.resolver->reject(rid.error());
        auto table = callerResourcesFor(host(), call, *rid);
        if (!table) return call.resolver->reject(table.error());
        if (auto closed = (*table)->close(*rid); !closed) return call.resolver->reject(closed.error());
        call.resolver->resolve(nullptr);
    });
}

}  // namespace kivo
