/*
 * Decides which page listeners hear an event and builds the JavaScript that records listeners and
 * delivers events. The registry nests listeners by web view, document and event name, and its
 * methods share one mutex. Lookups for delivery walk the live list rather than the stored
 * documents, so setLiveDocuments must name a document before its listeners are heard. listenersFor
 * filters with listenerHears, and the ids it returns are in the form deliveryScript takes.
 */
#include "bridge/events/events.h"

#include "bridge/transport/invoke_request.h"
#include "core/arguments.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>

namespace kivo {

namespace {

struct KindName {
    EventAddressee::Kind kind;
    const char* name;
    bool labelled;
};
// Parsing and printing both read this table, so a new kind needs an entry here. Without one,
// kindName would fall back to the first entry and toJson would print it as "Any".
constexpr std::array<KindName, 6> kKinds{{
    {EventAddressee::Kind::Any, "Any", false},
    {EventAddressee::Kind::AnyLabel, "AnyLabel", true},
    {EventAddressee::Kind::App, "App", false},
    {EventAddressee::Kind::Window, "Window", true},
    {EventAddressee::Kind::Webview, "Webview", true},
    {EventAddressee::Kind::WebviewWindow, "WebviewWindow", true},
}};

const KindName& kindName(EventAddressee::Kind kind) {
    for (const auto& entry : kKinds)
        if (entry.kind == kind) return entry;
    return kKinds[0];
}

// The Alphabetic property is wider than the letter categories and takes in some combining vowel
// signs. The number categories add digits of any script and signs such as "½".
bool isAlphanumeric(UChar32 c) {
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// fetch_add returns the value before the increment, so the first id is 0. The counter is shared by
// all registries in the process, which keeps ids distinct until 32 bits wrap around.
std::atomic<std::uint32_t> g_nextEventId{0};

}  // namespace

bool isValidEventName(std::string_view name) {
    const auto* s = reinterpret_cast<const uint8_t*>(name.data());
    const auto length = static_cast<int32_t>(name.size());
    // ICU's macro indexes with int32_t, so a name too long for that type is refused before the
    // loop uses the narrowed length.
    if (name.size() > static_cast<std::size_t>(INT32_MAX)) return false;
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT moves i past a whole code point, so "é" takes one turn for its two bytes. It
        // sets c negative on malformed UTF-8, which makes the name invalid.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
        if (c == '-' || c == '/' || c == ':' || c == '_') continue;
        if (!isAlphanumeric(c)) return false;
    }
    return true;
}

Status checkEmittedEventName(std::string_view name) {
    if (isValidEventName(name)) return {};
    return makeError("only alphanumeric, '-', '/', ':', '_' permitted for event names: " + std::string(name));
}

Result<EventAddressee> EventAddressee::fromJson(const nlohmann::json& value) {
    if (!value.is_object()) return wrongTypeError(value, "an EventTarget object");
    auto kind = value.find("kind");
    if (kind == value.end()) return missingFieldError("kind");
    if (!kind->is_string()) return atField("kind", wrongTypeError(*kind, "a variant name"));
    const auto& text = kind->get_ref<const std::string&>();
    // Names are matched exactly, including case. The label is read only for labelled kinds, so
    // {"kind": "App", "label": 5} is accepted and its label ignored, while {"kind": "Window"}
    // fails on the required field.
    for (const auto& entry : kKinds) {
        if (text != entry.name) continue;
        EventAddressee addressee{entry.kind, {}};
        if (entry.labelled) {
            auto label = requiredField<std::string>(value, "label", decodeText);
            if (!label) return std::move(label).takeError();
            addressee.label = std::move(*label);
        }
        return addressee;
    }
    return makeError("unknown variant `" + text +
                     "`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`");
}

nlohmann::json EventAddressee::toJson() const {
    const auto& entry = kindName(kind);
    nlohmann::json out = {{"kind", entry.name}};
    if (entry.labelled) out["label"] = label;
    return out;
}

bool listenerHears(const EventAddressee& listener, const std::optional<EventAddressee>& emittedTo) {
    using Kind = EventAddressee::Kind;
    // An event without an addressee and one sent to Any reach every listener, and a listener
    // registered for Any hears every event, whatever the labels.
    if (!emittedTo || emittedTo->kind == Kind::Any || listener.kind == Kind::Any) return true;
    // An event sent to AnyLabel "main" reaches Window, Webview and WebviewWindow listeners
    // labelled "main". An App listener has no label to match and stays silent.
    if (emittedTo->kind == Kind::AnyLabel) {
        return (listener.kind == Kind::Window || listener.kind == Kind::Webview ||
                listener.kind == Kind::WebviewWindow) &&
               listener.label == emittedTo->label;
    }
    // Both kind and label must agree here, so an event for Window "main" is not heard by a Webview
    // "main" listener.
    return listener == *emittedTo;
}

std::uint32_t ListenerRegistry::add(const std::string& webview, const std::string& document,
                                   const std::string& event, EventAddressee target) {
    const std::uint32_t id = g_nextEventId.fetch_add(1);
    std::lock_guard lock(mutex_);
    // Missing levels are created on the way down. A web view first seen here starts with an empty
    // live list, so the new listener stays unheard until setLiveDocuments names its document.
    byWebview_[webview].byDocument[document][event].push_back({id, std::move(target)});
    return id;
}

void ListenerRegistry::remove(const std::string& webview, const std::string& document, const std::string& event,
                              std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto view = byWebview_.find(webview);
    if (view == byWebview_.end()) return;
    auto owner = view->second.byDocument.find(document);
    if (owner == view->second.byDocument.end()) return;
    auto it = owner->second.find(event);
    if (it == owner->second.end()) return;
    std::erase_if(it->second, [id](const Listener& l) { return l.id == id; });
    // The emptied event entry goes, but the document's own entry stays until dropDocument or
    // dropWebview.
    if (it->second.empty()) owner->second.erase(it);
}

void ListenerRegistry::dropDocument(const std::string& webview, const std::string& document) {
    std::lock_guard lock(mutex_);
    // The live list may still name the dropped document. Lookups skip a live token that has no
    // stored listeners, so the two need not change together.
    if (auto view = byWebview_.find(webview); view != byWebview_.end()) view->second.byDocument.erase(document);
}

void ListenerRegistry::dropWebview(const std::string& webview) {
    std::lock_guard lock(mutex_);
    byWebview_.erase(webview);
}

void ListenerRegistry::setLiveDocuments(const std::string& webview, std::vector<std::string> documents) {
    std::lock_guard lock(mutex_);
    // The list is replaced as a whole and no stored listener is touched. The web view's entry is
    // created if absent, so webviews() then reports it even with no listeners.
    byWebview_[webview].live = std::move(documents);
}

std::vector<ListenerRegistry::DocumentListeners> ListenerRegistry::listenersFor(
    const std::string& webview, const std::string& event, const std::optional<EventAddressee>& emittedTo) const {
    std::vector<DocumentListeners> out;
    std::lock_guard lock(mutex_);
    auto view = byWebview_.find(webview);
    if (view == byWebview_.end()) return out;
    for (const auto& document : view->second.live) {
        auto owner = view->second.byDocument.find(document);
        if (owner == view->second.byDocument.end()) continue;
        auto it = owner->second.find(event);
        if (it == owner->second.end() || it->second.empty()) continue;
        DocumentListeners heard{document, {}};
        for (const auto& listener : it->second)
            if (listenerHears(listener.target, emittedTo)) heard.ids.push_back(listener.id);
        // A document is reported even when its listeners for the event were all filtered out. With
        // one "ping" listener for App and an event sent to Window "main", the result holds that
        // document with no ids.
        out.push_back(std::move(heard));
    }
    return out;
}

std::vector<std::string> ListenerRegistry::webviews() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& [label, view] : byWebview_) labels.push_back(label);
    return labels;
}

// The predicate runs while the mutex is held, so it must not call back into this registry:
// std::mutex is not recursive and the thread would block on itself.
bool ListenerRegistry::hasListener(const std::string& event,
                                   const std::function<bool(const EventAddressee&)>& matches) const {
    std::lock_guard lock(mutex_);
    for (const auto& [label, view] : byWebview_) {
        for (const auto& document : view.live) {
            auto owner = view.byDocument.find(document);
            if (owner == view.byDocument.end()) continue;
            auto it = owner->second.find(event);
            if (it == owner->second.end()) continue;
            for (const auto& listener : it->second)
                if (matches(listener.target)) return true;
        }
    }
    return false;
}

std::size_t ListenerRegistry::count(const std::string& webview) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    if (auto view = byWebview_.find(webview); view != byWebview_.end())
        for (const auto& [document, events] : view->second.byDocument)
            for (const auto& [event, listeners] : events) n += listeners.size();
    return n;
}

std::string listenScript(std::string_view event, std::uint32_t id, const EventAddressee& target,
                         std::uint32_t handler) {
    const std::string registry = std::string("window['") + kListenersObjectName + "']";
    // Dumping the name as JSON gives a quoted literal that can serve as a property key in the
    // script.
    const std::string name = nlohmann::json(std::string(event)).dump();
    const std::string handlerId = std::to_string(handler);
    // The registry objects have no prototype, so an event named "constructor" is not mistaken for
    // an existing entry. Marking the record configurable lets page code delete it later.
    return "(function () {\n"
           "  if (!window.__LUMEN_INTERNALS__.callbacks.has(" + handlerId + ")) return;\n"
           "  if (" + registry + " === undefined) {\n"
           "    Object.defineProperty(window, '" + kListenersObjectName + "', { value: Object.create(null) });\n"
           "  }\n"
           "  if (" + registry + "[" + name + "] === undefined) {\n"
           "    " + registry + "[" + name + "] = Object.create(null);\n"
           "  }\n"
           "  Object.defineProperty(" + registry + "[" + name + "], '" + std::to_string(id) +
           "', {\n"
           "    value: { target: " + jsonAsScript(dumpJson(target.toJson())) + ", handlerId: " + handlerId + " },\n"
           "    configurable: true\n"
           "  });\n"
           "})()";
}

std::string deliveryScript(std::string_view event, std::string_view payloadJson,
                           const std::vector<std::uint32_t>& ids) {
    // Ids 3 and 7 become "[3,7]", and an empty list becomes "[]".
    std::string idList = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) idList += ',';
        idList += std::to_string(ids[i]);
    }
    idList += ']';
    std::string script = "(function () { const fn = window['";
    // The fixed pieces still to be appended take 86 characters, so 96 covers them. The string only
    // grows again if jsonAsScript returns text longer than its input.
    script.reserve(script.size() + event.size() + payloadJson.size() + idList.size() + 96);
    script += kListenersFunctionName;
    script += "']; fn && fn({event: '";
    // The name goes in unescaped between single quotes, so callers must pass one that satisfies
    // isValidEventName, which admits neither quotes nor backslashes.
    script += event;
    script += "', payload: ";
    script += jsonAsScript(payloadJson);
    script += "}, ";
    script += idList;
    script += ") })()";
    return script;
}

}  // namespace kivo

