// Named events between the shell and its pages: names, addressees, the
// shell's record of page listeners, and the scripts that deliver events.
//
//   ListenerRegistry registry;
//   auto id = registry.add("main", documentToken, "ping", EventAddressee::any());
//   for (auto& [document, ids] : registry.listenersFor("main", "ping", EventAddressee::window("main")))
//       evaluateFor(document, deliveryScript("ping", payloadJson, ids));
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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

// The shell's record of page listeners. A listener belongs to the document
// that registered it (its token, bridge/trust/documents.h); only the live documents
// of a web view are heard, so a listener of a page that was left can neither
// receive events nor keep its window from closing, and a document restored
// from the page cache hears again with the listeners it had.
class ListenerRegistry {
public:
    struct Listener {
        std::uint32_t id;
        EventAddressee target;
    };
    // The ids of one document's listeners that hear an event, in registration order.
    struct DocumentListeners {
        std::string document;
        std::vector<std::uint32_t> ids;
    };

    // Registers a listener with a fresh process-wide event id.
    std::uint32_t add(const std::string& webview, const std::string& document, const std::string& event,
                      EventAddressee target);
    // Removes the document's listener with that event name and id.
    void remove(const std::string& webview, const std::string& document, const std::string& event, std::uint32_t id);
    void dropDocument(const std::string& webview, const std::string& document);
    void dropWebview(const std::string& webview);
    // The documents of `webview` that are heard from now on (the others keep
    // their listeners until dropped).
    void setLiveDocuments(const std::string& webview, std::vector<std::string> documents);

    // For each live document of `webview` with a listener for `event`: the
    // ids of those that hear it, in registration order (possibly none).
    std::vector<DocumentListeners> listenersFor(const std::string& webview, const std::string& event,
                                                const std::optional<EventAddressee>& emittedTo) const;
    std::vector<std::string> webviews() const;
    // Whether a live document has a listener for `event` whose target `matches`.
    bool hasListener(const std::string& event, const std::function<bool(const EventAddressee&)>& matches) const;
    // Listeners kept for `webview`, live or not.
    std::size_t count(const std::string& webview) const;

private:
    using ByEvent = std::map<std::string, std::vector<Listener>>;
    struct Webview {
        std::vector<std::string> live;
        std::map<std::string, ByEvent> byDocument;
    };

    mutable std::mutex mutex_;
    std::map<std::string, Webview> byWebview_;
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

}  // namespace kivo
