// Named events between the shell and its pages: names, addressees, the
// shell's record of page listeners, and the scripts that deliver events.
//
//   ListenerRegistry registry;
//   auto id = registry.add("main", "ping", EventAddressee::any());
//   auto ids = registry.listenersFor("main", "ping", EventAddressee::window("main"));
//   evaluate(deliveryScript("ping", payloadJson, ids));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kivo {

// Letters and digits of any script, and "-", "/", ":", "_". The empty name is valid.
bool isValidEventName(std::string_view name);
// The detail of the argument error for an invalid "event" argument.
inline constexpr char kEventNameDetail[] =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
// For names the shell itself emits: "only alphanumeric, ... for event names: <name>".
Status checkEmittedEventName(std::string_view name);

struct EventAddressee {
    enum class Kind { Any, AnyLabel, App, Window, Webview, WebviewWindow };
    Kind kind = Kind::Any;
    std::string label;  // labelled kinds only

    static EventAddressee any() { return {}; }
    static EventAddressee anyLabel(std::string label) { return {Kind::AnyLabel, std::move(label)}; }
    static EventAddressee window(std::string label) { return {Kind::Window, std::move(label)}; }

    // {"kind": "Window", "label": "main"}; errors read like the JSON decoder's.
    static Result<EventAddressee> fromJson(const nlohmann::json& value);
    nlohmann::json toJson() const;
    bool operator==(const EventAddressee&) const = default;
};

// Whether a listener registered for `listenerTarget` hears an event sent to
// `emittedTo` (absent: emitted to everyone).
bool listenerHears(const EventAddressee& listenerTarget, const std::optional<EventAddressee>& emittedTo);

class ListenerRegistry {
public:
    struct Listener {
        std::uint32_t id;
        EventAddressee target;
        std::uint64_t sequence;  // order of registration across the registry
    };

    // Registers a listener with a fresh process-wide event id.
    std::uint32_t add(const std::string& webview, const std::string& event, EventAddressee target);
    // Removes the listener with that event name and id from every web view.
    void remove(const std::string& event, std::uint32_t id);
    void dropWebview(const std::string& webview);

    // Ids of `webview`'s listeners for `event` that hear it, in registration
    // order; nothing when the web view has no listener for `event` at all.
    std::optional<std::vector<std::uint32_t>> listenersFor(const std::string& webview, const std::string& event,
                                                           const std::optional<EventAddressee>& emittedTo) const;
    std::vector<std::string> webviews() const;
    bool hasListener(const std::string& event, const std::function<bool(const EventAddressee&)>& matches) const;
    std::size_t count(const std::string& webview) const;

    // For dropping a previous document's listeners: the sequence number of
    // the newest listener so far, and a prune that removes `webview`'s
    // listeners registered up to that mark whose ids the page no longer has.
    std::uint64_t mark() const;
    void pruneUnconfirmed(const std::string& webview, std::uint64_t markAtCommit,
                          const std::set<std::uint32_t>& idsInPage);

private:
    mutable std::mutex mutex_;
    std::uint64_t sequence_ = 0;
    std::map<std::string, std::map<std::string, std::vector<Listener>>> byWebview_;
};

// Page-side names the scripts share.
inline constexpr char kListenersObjectName[] = "__internal_unstable_listeners_object_id__";
inline constexpr char kListenersFunctionName[] = "__internal_unstable_listeners_function_id__";

// Records listener `id` in the page registry. The record is only made when
// the handler callback belongs to the document the script runs in.
std::string listenScript(std::string_view event, std::uint32_t id, const EventAddressee& target,
                         std::uint32_t handler);
// Calls the delivery function with the event and the listener ids.
std::string deliveryScript(std::string_view event, std::string_view payloadJson,
                           const std::vector<std::uint32_t>& ids);
// Evaluates to a JSON text listing every event id in the page registry.
std::string pageListenerIdsScript();

}  // namespace kivo
