// What happens to one page call, decided without touching the engine:
// dropped for a wrong invoke key, refused, or forwarded to a service command.
//
//   auto decision = decideDispatch(request, app.invokeKey(), table, "main", "main");
//   switch (decision.kind) { ... }
//   auto route = routeCommand(services, decision);   // Forward only
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/service_list.h"
#include "bridge/transport/invoke_request.h"
#include "bridge/trust/permission_table.h"

namespace kivo {

inline constexpr std::string_view kChannelFetchCommand = "plugin:__LUMEN_CHANNEL__|fetch";

struct CommandName {
    bool plugin = false;  // "plugin:" commands belong to a service
    std::string service;  // up to the first "|"
    std::string command;  // after it, up to the next "|"; empty without one
};
CommandName splitCommand(std::string_view fullCommand);

struct DispatchDecision {
    enum class Kind {
        Drop,     // wrong invoke key: no answer at all; `diagnostic` goes to standard error
        Reject,   // answer with the error text `rejection`
        Forward,  // hand to `name.service`'s command `name.command`
    };
    Kind kind = Kind::Reject;
    std::string diagnostic;
    std::string rejection;
    CommandName name;
    std::vector<const ResolvedGrant*> grants;
};

DispatchDecision decideDispatch(const InvokeRequest& request, std::string_view processKey,
                                const PermissionTable& table, std::string_view windowLabel,
                                std::string_view webviewLabel);

struct CommandRoute {
    std::shared_ptr<Service> service;
    const Service::Command* command = nullptr;
};
// "plugin <service> not found" or "Command <command> not found" when nothing
// answers a forwarded call.
Result<CommandRoute> routeCommand(const ServiceList& services, const CommandName& name);

// Compares in time that depends only on the expected key's length.
bool invokeKeysEqual(std::string_view expected, std::string_view received);

// The standard-error line for a wrong key. The process key is never written
// (it would let anything that reads the log drive the bridge), and the
// received value is escaped so a page cannot write control sequences.
std::string invokeKeyMismatchLine(std::string_view received);

}  // namespace kivo
