/*
 * Tests the event system between native code and pages: which names are allowed, how an addressee
 * is read from and written to JSON, who hears an emit, and the scripts that register listeners and
 * deliver events. The registry files a listener under its webview and the document that registered
 * it, and setLiveDocuments decides which documents are heard. Emitting combines the parts: the
 * registry selects ids by webview, event and addressee, and deliveryScript passes them to the
 * page.
 */
#include "bridge/events/events.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(EventName, Validation) {
    // Letters and digits of any script are allowed, and so is the empty name. The names are
    // spelled as UTF-8 bytes; a hex escape swallows any hex digit after it, so a letter from a to
    // f must not directly follow one.
    const std::pair<const char*, bool> cases[] = {
        {"deep-link://new-url", true},
        {"lumen://close-requested", true},
        {"", true},
        {"a_b:c/d-e", true},
        {"\xC3\xA9v\xC3\xA8nement", true},   // Latin letters with accents
        {"\xE4\xBA\x8B\xE4\xBB\xB6", true},  // CJK
        {"\xD9\xA3", true},                  // Arabic-Indic digit three
        {"a b", false},
        {"a.b", false},
        {"a'b", false},
        {"a\\b", false},
        {"a\nb", false},
        {"\xFF", false},                     // not UTF-8
        {"\xF0\x9F\x98\x80", false},         // emoji
    };
    for (const auto& [name, valid] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(isValidEventName(name), valid);
    }
    // The message ends with the rejected name, so the caller can see which one was meant.
    EXPECT_EQ(checkEmittedEventName("a b").error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: a b");
}

TEST(EventAddressee, JsonForms) {
    EXPECT_EQ(*EventAddressee::fromJson({{"kind", "Any"}}), EventAddressee::any());
    EXPECT_EQ(*EventAddressee::fromJson({{"kind", "Window"}, {"label", "main"}}), EventAddressee::window("main"));
    // A missing label and an unknown kind give different messages, the second listing the accepted
    // spellings. Input that is not an object, or lacks the kind, fails as well.
    EXPECT_EQ(EventAddressee::fromJson({{"kind", "Window"}}).error(), "missing field `label`");
    EXPECT_EQ(EventAddressee::fromJson({{"kind", "Nope"}}).error(),
              "unknown variant `Nope`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`");
    EXPECT_FALSE(EventAddressee::fromJson("Any"));
    EXPECT_FALSE(EventAddressee::fromJson({{"label", "main"}}));
    EXPECT_EQ(EventAddressee::anyLabel("main").toJson(), nlohmann::json({{"kind", "AnyLabel"}, {"label", "main"}}));
    // An App addressee is written without its label. The extra parentheses keep the comma inside
    // the braces from splitting the macro's arguments.
    EXPECT_EQ((EventAddressee{EventAddressee::Kind::App, ""}.toJson()), nlohmann::json({{"kind", "App"}}));
}

TEST(EventFilter, Matrix) {
    using Kind = EventAddressee::Kind;
    const EventAddressee any = EventAddressee::any();
    const EventAddressee window{Kind::Window, "main"};
    const EventAddressee webview{Kind::Webview, "main"};
    const EventAddressee webviewWindow{Kind::WebviewWindow, "main"};
    const EventAddressee app{Kind::App, ""};
    const EventAddressee anyLabel{Kind::AnyLabel, "main"};
    const EventAddressee otherWindow{Kind::Window, "other"};
    const std::vector<EventAddressee> listeners{any, window, webview, webviewWindow, app, anyLabel, otherWindow};

    struct Case {
        const char* name;
        std::optional<EventAddressee> emittedTo;
        std::vector<bool> hears;  // in the order of `listeners`
    };
    // A listener on Any hears everything, and an emit without addressee or to Any reaches all.
    // AnyLabel main reaches the window, webview and webview window of that label, but neither App
    // nor a listener registered as AnyLabel. A specific kind must match exactly: Window main does
    // not reach WebviewWindow main.
    const Case cases[] = {
        {"emit", std::nullopt, {true, true, true, true, true, true, true}},
        {"to Any", any, {true, true, true, true, true, true, true}},
        {"to AnyLabel main", anyLabel, {true, true, true, true, false, false, false}},
        {"to Window main", window, {true, true, false, false, false, false, false}},
        {"to WebviewWindow main", webviewWindow, {true, false, false, true, false, false, false}},
        {"to App", app, {true, false, false, false, true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < listeners.size(); ++i)
            EXPECT_EQ(listenerHears(listeners[i], c.emittedTo), c.hears[i]) << "listener " << i;
    }
}

using Heard = std::vector<std::pair<std::string, std::vector<std::uint32_t>>>;

// Turns the registry's answer into plain pairs of document and ids, so that a test can compare it
// with one literal.
Heard heard(const ListenerRegistry& registry, const std::string& webview, const std::string& event,
            const std::optional<EventAddressee>& to = std::nullopt) {
    Heard out;
    for (auto& entry : registry.listenersFor(webview, event, to)) out.emplace_back(entry.document, entry.ids);
    return out;
}

TEST(ListenerRegistry, ListenEmitUnlisten) {
    ListenerRegistry registry;
    // Nothing is heard from a document that is not live, so the live sets come before the first
    // lookup.
    registry.setLiveDocuments("main", {"d1"});
    registry.setLiveDocuments("other", {"d9"});
    const auto a = registry.add("main", "d1", "ping", EventAddressee::any());
    const auto b = registry.add("main", "d1", "ping", EventAddressee::window("main"));
    const auto c = registry.add("other", "d9", "ping", EventAddressee::any());
    EXPECT_NE(a, b);
    // Both ids come back in the order they were added. The listener of the other webview is left
    // out, although it has the same event and addressee.
    EXPECT_EQ(heard(registry, "main", "ping"), (Heard{{"d1", {a, b}}}));
    // An emit to the webview main skips the listener on the window main; just the one on Any
    // remains.
    EXPECT_EQ(heard(registry, "main", "ping", EventAddressee{EventAddressee::Kind::Webview, "main"}),
              (Heard{{"d1", {a}}}));
    EXPECT_EQ(heard(registry, "main", "pong"), Heard{});
    registry.remove("main", "d1", "ping", a);
    registry.remove("other", "d9", "ping", c);
    EXPECT_EQ(heard(registry, "main", "ping"), (Heard{{"d1", {b}}}));
    EXPECT_EQ(heard(registry, "other", "ping"), Heard{});
    // The predicate looks at the addressee a listener was registered with, here that of b, the
    // last one left.
    EXPECT_TRUE(registry.hasListener("ping", [](const EventAddressee& t) { return t.kind == EventAddressee::Kind::Window; }));
    registry.dropWebview("main");
    EXPECT_EQ(registry.count("main"), 0u);
}

// Listeners belong to the document that registered them: a document that is
// not live is not heard (not even by the close check), one that comes back
// is heard again, and a document cannot remove another one's listener.
TEST(ListenerRegistry, OnlyLiveDocumentsAreHeard) {
    ListenerRegistry registry;
    registry.setLiveDocuments("main", {"old"});
    const auto closeListener = registry.add("main", "old", "lumen://close-requested", EventAddressee::window("main"));
    const auto oldPing = registry.add("main", "old", "ping", EventAddressee::any());
    // Captures the registry by reference, so each call sees its current state. The predicate
    // accepts any addressee, which leaves liveness and registration to decide the answer.
    auto hearsClose = [&] {
        return registry.hasListener("lumen://close-requested", [](const EventAddressee&) { return true; });
    };
    EXPECT_TRUE(hearsClose());

    registry.setLiveDocuments("main", {"new"});  // the page navigated
    const auto newPing = registry.add("main", "new", "ping", EventAddressee::any());
    // The old document's listener is still stored but no longer reported, even though it has the
    // same webview and event.
    EXPECT_EQ(heard(registry, "main", "ping"), (Heard{{"new", {newPing}}}));
    EXPECT_FALSE(hearsClose());
    // Both calls name the new document with ids of the old one and must change nothing; the checks
    // after the switch back prove it.
    registry.remove("main", "new", "ping", oldPing);  // not the new document's to remove
    registry.remove("main", "new", "lumen://close-requested", closeListener);

    registry.setLiveDocuments("main", {"old"});  // back from the page cache
    EXPECT_EQ(heard(registry, "main", "ping"), (Heard{{"old", {oldPing}}}));
    EXPECT_TRUE(hearsClose());

    registry.dropDocument("main", "old");
    EXPECT_EQ(heard(registry, "main", "ping"), Heard{});
    // What is left is the new document's ping listener: it is not live now, yet it still counts,
    // because count covers stored listeners and not audible ones.
    EXPECT_EQ(registry.count("main"), 1u);
}

TEST(EventScripts, Delivery) {
    // The payload is inserted as it stands, so it must already be JSON text. The "fn &&" guard
    // makes delivery do nothing in a page that has no listener function yet.
    EXPECT_EQ(deliveryScript("ping", "{\"a\":1}", {3, 4}),
              "(function () { const fn = window['__internal_unstable_listeners_function_id__']; fn && fn({event: "
              "'ping', payload: {\"a\":1}}, [3,4]) })()");
    EXPECT_EQ(deliveryScript("x", "null", {}),
              "(function () { const fn = window['__internal_unstable_listeners_function_id__']; fn && fn({event: "
              "'x', payload: null}, []) })()");
}

TEST(EventScripts, ProtoKeysArriveAsOwnProperties) {
    EXPECT_EQ(deliveryScript("x", R"({"__proto__":{"a":1}})", {1}),
              "(function () { const fn = window['__internal_unstable_listeners_function_id__']; fn && fn({event: "
              R"('x', payload: JSON.parse("{\"__proto__\":{\"a\":1}}")}, [1]) })())");
    // Here __proto__ is a label, that is a value and not a key, and the target still goes through
    // JSON.parse.
    EXPECT_NE(listenScript("x", 1, EventAddressee::window("__proto__"), 2).find(R"(target: JSON.parse()"),
              std::string::npos);
}

TEST(EventScripts, ListenRecordsTheListenerUnderItsId) {
    // 7 is the listener's id and 99 the page callback that handles the event. The script checks
    // that the callback still exists and files the listener by event name and then by id.
    const std::string script = listenScript("deep-link://new-url", 7, EventAddressee::window("main"), 99);
    EXPECT_NE(script.find("callbacks.has(99)"), std::string::npos);
    EXPECT_NE(script.find("[\"deep-link://new-url\"]"), std::string::npos);
    EXPECT_NE(script.find("'7'"), std::string::npos);
    EXPECT_NE(script.find(R"(target: {"kind":"Window","label":"main"}, handlerId: 99)"), std::string::npos);
    // A configurable property can later be deleted or redefined in the page.
    EXPECT_NE(script.find("configurable: true"), std::string::npos);
}

}  // namespace
}  // namespace kivo
