/*
 * Tests event names, addressees, delivery filtering and the page scripts, together with a registry
 * that files listeners by webview and event. listenersFor gives an optional list of ids, empty
 * when nobody listens, and deliveryScript takes such a list. When a page is replaced, the registry
 * takes a mark and later drops the listeners up to it that the new document does not confirm, so
 * leftovers of the previous page disappear without losing recent registrations.
 */
#include "bridge/events.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

TEST(EventName, Validation) {
    // The rows fall into three groups: accepted ASCII with its separators, accepted letters and
    // digits of other scripts, and rejected input. Space, dot, quote, backslash and newline are
    // refused, as are bytes that do not form valid UTF-8 and symbols such as emoji.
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
    // Checking an emitted name gives an error that states the permitted characters and then quotes
    // the name.
    EXPECT_EQ(checkEmittedEventName("a b").error(), "only alphanumeric, '-', '/', ':', '_' permitted for event names: a b");
}

TEST(EventAddressee, JsonForms) {
    EXPECT_EQ(*EventAddressee::fromJson({{"kind", "Any"}}), EventAddressee::any());
    // The dereference assumes a successful parse, so these two lines cover valid forms; the lines
    // after them read the error or test for failure.
    EXPECT_EQ(*EventAddressee::fromJson({{"kind", "Window"}, {"label", "main"}}), EventAddressee::window("main"));
    EXPECT_EQ(EventAddressee::fromJson({{"kind", "Window"}}).error(), "missing field `label`");
    EXPECT_EQ(EventAddressee::fromJson({{"kind", "Nope"}}).error(),
              "unknown variant `Nope`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`");
    // A bare string is not accepted as shorthand for a kind: the addressee has to be an object
    // with a "kind" field.
    EXPECT_FALSE(EventAddressee::fromJson("Any"));
    EXPECT_FALSE(EventAddressee::fromJson({{"label", "main"}}));
    EXPECT_EQ(EventAddressee::anyLabel("main").toJson(), nlohmann::json({{"kind", "AnyLabel"}, {"label", "main"}}));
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
    // The order is fixed by the columns of the table below: adding a listener here means adding a
    // value to each row.
    const std::vector<EventAddressee> listeners{any, window, webview, webviewWindow, app, anyLabel, otherWindow};

    struct Case {
        const char* name;
        std::optional<EventAddressee> emittedTo;
        std::vector<bool> hears;  // in the order of `listeners`
    };
    // Read by column, the listener on AnyLabel hears just the emit without addressee and the one
    // to Any, and the window labelled other hears the same two. A label therefore matters only
    // when the emit names one.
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

TEST(ListenerRegistry, ListenEmitUnlisten) {
    ListenerRegistry registry;
    const auto a = registry.add("main", "ping", EventAddressee::any());
    const auto b = registry.add("main", "ping", EventAddressee::window("main"));
    const auto c = registry.add("other", "ping", EventAddressee::any());
    EXPECT_NE(a, b);
    // The ids are listed in the order they were added, and the listener in the webview other does
    // not appear.
    EXPECT_EQ(*registry.listenersFor("main", "ping", std::nullopt), (std::vector<std::uint32_t>{a, b}));
    EXPECT_EQ(*registry.listenersFor("main", "ping", EventAddressee{EventAddressee::Kind::Webview, "main"}),
              (std::vector<std::uint32_t>{a}));
    // An event without listeners gives an empty optional, not an empty list, so callers must test
    // it before dereferencing.
    EXPECT_FALSE(registry.listenersFor("main", "pong", std::nullopt));
    // Removal names the event and the id but no webview: a and c sit in different webviews and are
    // removed the same way. With c gone, the webview other has nobody left for this event.
    registry.remove("ping", a);
    registry.remove("ping", c);
    EXPECT_EQ(*registry.listenersFor("main", "ping", std::nullopt), (std::vector<std::uint32_t>{b}));
    EXPECT_FALSE(registry.listenersFor("other", "ping", std::nullopt));
    // b is still registered on a window, so a search by addressee kind finds it after the other
    // two are gone.
    EXPECT_TRUE(registry.hasListener("ping", [](const EventAddressee& t) { return t.kind == EventAddressee::Kind::Window; }));
    registry.dropWebview("main");
    EXPECT_EQ(registry.count("main"), 0u);
}

// The commit check: listeners up to the mark survive only when the new
// document lists them; later ones always survive.
TEST(ListenerRegistry, PruneKeepsWhatTheNewDocumentHasAndEverythingLater) {
    ListenerRegistry registry;
    const auto old1 = registry.add("main", "lumen://close-requested", EventAddressee::window("main"));
    const auto newEarly = registry.add("main", "ping", EventAddressee::any());  // new document, reported before commit
    // Separates the listeners known so far from later ones. The two registered above fall under
    // the check; the two below come after it.
    const auto mark = registry.mark();
    const auto newLate = registry.add("main", "ping", EventAddressee::any());  // after the check began
    const auto other = registry.add("other", "ping", EventAddressee::any());
    // The confirmed list holds newEarly alone. The close listener is older than the mark and not
    // listed, so it goes; newLate stays although it is not listed, because it came after the mark.
    // The webview other is not touched.
    registry.pruneUnconfirmed("main", mark, {newEarly});
    EXPECT_EQ(*registry.listenersFor("main", "ping", std::nullopt), (std::vector<std::uint32_t>{newEarly, newLate}));
    EXPECT_FALSE(registry.listenersFor("main", "lumen://close-requested", std::nullopt));
    EXPECT_TRUE(registry.listenersFor("other", "ping", std::nullopt));
    (void)old1;
    (void)other;
}

TEST(EventScripts, Delivery) {
    // The ids become a JavaScript array and the event name a quoted string, while the payload is
    // pasted in as JSON. An empty id list still gives a well-formed call with [].
    EXPECT_EQ(deliveryScript("ping", "{\"a\":1}", {3, 4}),
              "(function () { const fn = window['__internal_unstable_listeners_function_id__']; fn && fn({event: "
              "'ping', payload: {\"a\":1}}, [3,4]) })()");
    EXPECT_EQ(deliveryScript("x", "null", {}),
              "(function () { const fn = window['__internal_unstable_listeners_function_id__']; fn && fn({event: "
              "'x', payload: null}, []) })()");
}

TEST(EventScripts, ListenRecordsTheListenerUnderItsId) {
    // The arguments are the event, the listener id, the addressee and the page's callback id. The
    // checks look for fragments instead of the whole script, so its layout may change while the
    // ids, the target and the event key stay in place.
    const std::string script = listenScript("deep-link://new-url", 7, EventAddressee::window("main"), 99);
    EXPECT_NE(script.find("callbacks.has(99)"), std::string::npos);
    EXPECT_NE(script.find("[\"deep-link://new-url\"]"), std::string::npos);
    EXPECT_NE(script.find("'7'"), std::string::npos);
    EXPECT_NE(script.find(R"(target: {"kind":"Window","label":"main"}, handlerId: 99)"), std::string::npos);
    EXPECT_NE(script.find("configurable: true"), std::string::npos);
}

}  // namespace
}  // namespace kivo
