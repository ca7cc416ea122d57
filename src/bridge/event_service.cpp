/*
 * Lets pages register and remove event listeners and send events, all through the page bridge,
 * which keeps the listeners and delivers. Each command checks its arguments one by one and rejects
 * with the first error, before anything is changed or sent. The start step stores the application
 * pointer that the handlers use, so it must come before the first call, and it also connects the
 * application's own emitter to the same bridge.
 */
#include "bridge/event_service.h"

#include "app/main_thread.h"
#include "app/shell_app.h"
#include "bridge/arguments.h"
#include "bridge/events.h"
#include "bridge/page_bridge.h"
#include "bridge/page_scripts.h"

namespace kivo {

namespace {

// Decodes the string first, then checks its characters: "user:login" passes, "user login" fails
// because of the space.
Result<std::string> decodeEventName(const nlohmann::json& value) {
    auto name = decodeJson<std::string>(value);
    if (!name) return name;
    if (!isValidEventName(*name)) return makeError(kEventNameDetail);
    return name;
}

Result<EventAddressee> eventTarget(const Invocation& call) {
    return argWith<EventAddressee>(call, "target", EventAddressee::fromJson);
}

// A missing payload becomes JSON null, and so does a failed lookup, whose error is dropped here.
nlohmann::json payloadOf(const Invocation& call) {
    auto payload = optionalArgValue(call, "payload");
    return payload && *payload ? **payload : nlohmann::json(nullptr);
}

}  // namespace

EventService::EventService() : Service("event") {
    addCommand("listen", [this](Invocation& call) {
        auto event = argWith<std::string>(call, "event", decodeEventName);
        if (!event) return call.resolver->reject(event.error());
        auto target = eventTarget(call);
        if (!target) return call.resolver->reject(target.error());
        auto handler = arg<std::uint32_t>(call, "handler");
        if (!handler) return call.resolver->reject(handler.error());
        // The registration runs later on the main thread, when the call object may be gone, so
        // everything it needs is captured by value. The resolver is captured too, and the page
        // gets its answer only after the listener is registered.
        postToMain([app = app_, webview = call.webviewLabel, document = call.document, event = *event,
                    target = *target, handler = *handler, resolver = call.resolver] {
            resolver->resolve(app->bridge().listen(webview, document, event, target, handler));
        });
    });
    addCommand("unlisten", [this](Invocation& call) {
        auto event = argWith<std::string>(call, "event", decodeEventName);
        if (!event) return call.resolver->reject(event.error());
        auto id = arg<std::uint32_t>(call, "eventId");
        if (!id) return call.resolver->reject(id.error());
        // Only the calling document's own listener: another document's ids
        // are not its to remove.
        app_->bridge().listeners().remove(call.webviewLabel, call.document, *event, *id);
        // The answer is null whether or not a listener was removed, since the outcome of the
        // removal is not looked at.
        call.resolver->resolve(nullptr);
    });
    addCommand("emit", [this](Invocation& call) {
        auto event = argWith<std::string>(call, "event", decodeEventName);
        if (!event) return call.resolver->reject(event.error());
        // No target is passed, so the event is addressed to everyone; emit_to differs only in
        // decoding a target and handing it over.
        if (auto sent = app_->bridge().emit(*event, payloadOf(call)); !sent) return call.resolver->reject(sent.error());
        call.resolver->resolve(nullptr);
    });
    addCommand("emit_to", [this](Invocation& call) {
        auto target = eventTarget(call);
        if (!target) return call.resolver->reject(target.error());
        auto event = argWith<std::string>(call, "event", decodeEventName);
        if (!event) return call.resolver->reject(event.error());
        if (auto sent = app_->bridge().emit(*event, payloadOf(call), *target); !sent)
            return call.resolver->reject(sent.error());
        call.resolver->resolve(nullptr);
    });
}

std::string EventService::pageScript(const ShellApp&) const { return eventServicePageScript(); }

Status EventService::start(ShellApp& app, const nlohmann::json&) {
    app_ = &app;
    // Captures the application itself, not this service. The result is discarded, so a caller that
    // emits under an invalid name learns nothing of it.
    app.setEventEmitter([&app](const std::string& name, const nlohmann::json& payload) {
        (void)app.bridge().emit(name, payload);
    });
    return {};
}

}  // namespace kivo
