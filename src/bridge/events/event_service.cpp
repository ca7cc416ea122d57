/*
 * Turns four page commands into operations on the bridge's listener registry and event sending.
 * Each handler decodes its arguments one at a time and rejects the call at the first that fails,
 * so a partly valid call registers, removes or sends nothing. On success it resolves once,
 * "listen" with whatever the bridge's listen returns and the others with null. The handlers
 * capture the service and reach the bridge by reference, so both must outlive the registered
 * commands.
 */
#include "bridge/events/event_service.h"

#include "core/arguments.h"
#include "bridge/events/events.h"
#include "bridge/transport/page_bridge.h"
#include "bridge/scripts/page_scripts.h"

namespace kivo {

namespace {

// A value that fails to decode as a string keeps the decoder's own error, while a string with a
// forbidden character gets the fixed detail. "tab:open" passes and "tab open" fails on its space.
Result<std::string> decodeEventName(const nlohmann::json& value) {
    auto name = decodeJson<std::string>(value);
    if (!name) return name;
    if (!isValidEventName(*name)) return makeError(kEventNameDetail);
    return name;
}

Result<EventAddressee> eventTarget(const Invocation& call) {
    return argWith<EventAddressee>(call, "target", EventAddressee::fromJson);
}

// Two layers are tested before the value is read, and if either is empty the event carries JSON
// null.
nlohmann::json payloadOf(const Invocation& call) {
    auto payload = optionalArgValue(call, "payload");
    return payload && *payload ? **payload : nlohmann::json(nullptr);
}

}  // namespace

EventService::EventService(PageBridge& bridge) : Service("event"), bridge_(bridge) {
    addCommand("listen", RunsOn::MainThread, [this](Invocation& call) {
        auto event = argWith<std::string>(call, "event", decodeEventName);
        if (!event) return call.resolver->reject(event.error());
        auto target = eventTarget(call);
        if (!target) return call.resolver->reject(target.error());
        auto handler = arg<std::uint32_t>(call, "handler");
        if (!handler) return call.resolver->reject(handler.error());
        call.resolver->resolve(bridge_.listen(call.webviewLabel, call.document, *event, *target, *handler));
    });
    addCommand("unlisten", RunsOn::MainThread, [this](Invocation& call) {
        auto event = argWith<std::string>(call, "event", decodeEventName);
        if (!event) return call.resolver->reject(event.error());
        auto id = arg<std::uint32_t>(call, "eventId");
        if (!id) return call.resolver->reject(id.error());
        // Only the calling document's own listener: another document's ids
        // are not its to remove.
        bridge_.listeners().remove(call.webviewLabel, call.document, *event, *id);
        // The registry's remove reports nothing, so an id that matched no listener resolves the
        // same way and a repeated unlisten succeeds.
        call.resolver->resolve(nullptr);
    });
    addCommand("emit", RunsOn::MainThread, [this](Invocation& call) {
        auto event = argWith<std::string>(call, "event", decodeEventName);
        if (!event) return call.resolver->reject(event.error());
        if (auto sent = bridge_.emit(*event, payloadOf(call)); !sent) return call.resolver->reject(sent.error());
        call.resolver->resolve(nullptr);
    });
    addCommand("emit_to", RunsOn::MainThread, [this](Invocation& call) {
        auto target = eventTarget(call);
        if (!target) return call.resolver->reject(target.error());
        auto event = argWith<std::string>(call, "event", decodeEventName);
        if (!event) return call.resolver->reject(event.error());
        if (auto sent = bridge_.emit(*event, payloadOf(call), *target); !sent)
            return call.resolver->reject(sent.error());
        call.resolver->resolve(nullptr);
    });
}

std::string EventService::pageScript() const { return eventServicePageScript(); }

}  // namespace kivo
