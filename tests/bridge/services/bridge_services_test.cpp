// The bridge's own services, called as the page calls them.
#include <gtest/gtest.h>

#include "bridge/services/app_service.h"
#include "bridge/channels/channel_service.h"
#include "bridge/events/event_service.h"
#include "bridge/transport/page_bridge.h"
#include "bridge/channels/page_channel.h"
#include "bridge/trust/permission_table.h"
#include "bridge/services/resources_service.h"
#include "service_fixture.h"

namespace kivo {
namespace {

using testing::Caller;
using testing::PageAnswer;
using testing::ServiceFixture;
using nlohmann::json;
using RunsOn = Service::RunsOn;

// A bridge without web views: what it would evaluate in a page goes nowhere,
// but its listener registry and channel queues are the real ones.
class BridgeServices : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration, not in the order written here, so
    // `f`, `key` and `table` must stay declared above `bridge`, whose setup uses all three. The
    // permission table comes from an empty JSON object and is dereferenced unchecked, so an empty
    // object has to remain a valid table.
    BridgeServices()
        : table(*PermissionTable::fromJson(json::object())),
          bridge(PageBridge::Setup{key, table, false, f.host.services}) {}

    ServiceFixture f;
    std::string key = "test-key";
    PermissionTable table;
    PageBridge bridge;
};

// One command call with the answer expected for it. The name appears in the failure message.
struct Call {
    const char* name;
    const char* command;
    json args;
    PageAnswer answer;
};

// The calls run in order against the same service and fixture, so a row may rely on what an
// earlier row did, as closing the same id twice does. A mismatch is recorded and the remaining
// rows still run.
void expectAnswers(ServiceFixture& f, Service& service, const std::vector<Call>& calls, const Caller& caller = {}) {
    for (const auto& c : calls) EXPECT_EQ(f.invoke(service, c.command, c.args, caller), c.answer) << c.name;
}

TEST_F(BridgeServices, CommandsThatOnlyTouchMainThreadStateRunThere) {
    auto event = f.add(std::make_shared<EventService>(bridge));
    // The queue is looked up by web view through the bridge, so the service works on the bridge's
    // own channel queues.
    auto channel = f.add(std::make_shared<ChannelFetchService>(
        [this](const std::string& webview) { return bridge.channelQueue(webview); }));
    auto app = f.add(std::make_shared<AppService>());
    auto resources = f.add(std::make_shared<ResourcesService>());
    // Holds the service by reference, so the shared pointers above must outlive the table.
    struct Case {
        Service& service;
        const char* command;
        RunsOn runsOn;
    } cases[] = {
        {*event, "listen", RunsOn::MainThread},  {*event, "unlisten", RunsOn::MainThread},
        {*event, "emit", RunsOn::MainThread},    {*event, "emit_to", RunsOn::MainThread},
        {*channel, "fetch", RunsOn::MainThread}, {*app, "version", RunsOn::MainThread},
        {*resources, "close", RunsOn::MainThread},
    };
    for (const auto& c : cases) {
        const auto* command = c.service.command(c.command);
        // Must end the test on a null, since the next line dereferences the command.
        ASSERT_NE(command, nullptr) << c.command;
        EXPECT_EQ(command->runsOn, c.runsOn) << c.command;
    }
}

TEST_F(BridgeServices, AppFacts) {
    // The pre-release suffix shows that the text is passed on whole and not reduced to three
    // numbers.
    f.host.identityValue.versionText = "3.1.4-beta.1";
    f.host.identityValue.productName = "KIVO";
    f.host.identityValue.identifier = "chat.kivo.desktop";
    auto app = f.add(std::make_shared<AppService>());
    // The first three answers follow the host's identity set above. `lumen_version` doesn't: it
    // stays 2.12.0 while the app's version is 3.1.4-beta.1.
    expectAnswers(f, *app,
                  {
                      {"version text as built", "version", json::object(), PageAnswer::of("3.1.4-beta.1")},
                      {"product name", "name", json::object(), PageAnswer::of("KIVO")},
                      {"identifier", "identifier", json::object(), PageAnswer::of("chat.kivo.desktop")},
                      {"bridge version", "lumen_version", json::object(), PageAnswer::of("2.12.0")},
                      {"several windows", "supports_multiple_windows", json::object(), PageAnswer::of(true)},
                  });
    // Not offered here: routing answers the not-found text for them.
    EXPECT_EQ(app->command("register_listener"), nullptr);
    EXPECT_EQ(app->command("remove_listener"), nullptr);
}

TEST_F(BridgeServices, ResourcesCloseReleasesOnce) {
    auto resources = f.add(std::make_shared<ResourcesService>());
    auto table = f.host.resources("main");
    // A bare resource type of the test's own, which shows that closing doesn't depend on what kind
    // of object an id stands for.
    struct Thing : Resource {};
    const auto rid = table->add(std::make_shared<Thing>());
    const std::string invalid = "The resource id " + std::to_string(rid) + " is invalid.";
    // The second row needs the first, which has removed the id by then. A missing or negative id
    // is refused as a bad argument, with a text of its own, so it can be told apart from a
    // well-formed id that is not in the table.
    expectAnswers(f, *resources,
                  {
                      {"close", "close", {{"rid", rid}}, PageAnswer::of(nullptr)},
                      {"close again", "close", {{"rid", rid}}, PageAnswer::error(invalid)},
                      {"no rid", "close", json::object(),
                       PageAnswer::error("invalid args `rid` for command `close`: command close missing required key rid")},
                      {"not a u32", "close", {{"rid", -1}},
                       PageAnswer::error("invalid args `rid` for command `close`: invalid value: integer `-1`, expected u32")},
                  });
    // Another web view's objects are not the caller's to close.
    const auto other = f.host.resourceTables["other"] = std::make_shared<ResourceTable>();
    // By now the caller's own table is empty again, so this id can't be found there, whatever its
    // number is.
    const auto theirs = other->add(std::make_shared<Thing>());
    EXPECT_EQ(f.invoke(*resources, "close", {{"rid", theirs}}),
              PageAnswer::error("The resource id " + std::to_string(theirs) + " is invalid."));
    // The error answer alone would not show that the object survived; the count does.
    EXPECT_EQ(other->size(), 1u);
}

TEST_F(BridgeServices, EventCommandsCheckTheirArguments) {
    auto event = f.add(std::make_shared<EventService>(bridge));
    // Used as the target both for listening and for emitting, which take the same JSON form: a
    // kind and, for kinds that need one, a label.
    const json window = {{"kind", "Window"}, {"label", "main"}};
    // The first five rows are refused while their arguments are read, and each error names the
    // argument at fault. The last three succeed with null: a payload may be left out, emitting
    // needs no listener to be present, and removing an id that was never given out is not an
    // error.
    expectAnswers(
        f, *event,
        {
            {"listen without a handler", "listen", {{"event", "x"}, {"target", window}},
             PageAnswer::error("invalid args `handler` for command `listen`: command listen missing required key handler")},
            {"listen to a bad name", "listen", {{"event", "a b"}, {"target", window}, {"handler", 1}},
             PageAnswer::error("invalid args `event` for command `listen`: Event name must include only alphanumeric "
                               "characters, `-`, `/`, `:` and `_`.")},
            {"listen with a negative handler", "listen", {{"event", "x"}, {"target", window}, {"handler", -1}},
             PageAnswer::error("invalid args `handler` for command `listen`: invalid value: integer `-1`, expected u32")},
            {"emit to an unknown kind", "emit_to", {{"event", "x"}, {"target", {{"kind", "Tab"}}}},
             PageAnswer::error("invalid args `target` for command `emit_to`: unknown variant `Tab`, expected one of "
                               "`Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`")},
            {"emit with a bad name", "emit", {{"event", "a.b"}},
             PageAnswer::error("invalid args `event` for command `emit`: Event name must include only alphanumeric "
                               "characters, `-`, `/`, `:` and `_`.")},
            {"emit without payload", "emit", {{"event", "x"}}, PageAnswer::of(nullptr)},
            {"emit_to a window", "emit_to", {{"event", "x"}, {"target", window}, {"payload", 1}}, PageAnswer::of(nullptr)},
            {"unlisten an unknown id", "unlisten", {{"event", "x"}, {"eventId", 99}}, PageAnswer::of(nullptr)},
        });
}

TEST_F(BridgeServices, ListenersBelongToTheDocumentThatListened) {
    auto event = f.add(std::make_shared<EventService>(bridge));
    // Both documents pass the same handler number, so the differing ids checked below can't simply
    // be the handler handed back.
    const json args = {{"event", "chat:message"}, {"target", {{"kind", "Any"}}}, {"handler", 7}};
    // The two callers share window and web view and differ only in their document, so nothing but
    // the document can tell their listeners apart.
    const Caller first{"main", "main", "document-a", {}};
    const Caller second{"main", "main", "document-b", {}};
    bridge.listeners().setLiveDocuments("main", {"document-a", "document-b"});

    const PageAnswer a = f.invoke(*event, "listen", args, first);
    const PageAnswer b = f.invoke(*event, "listen", args, second);
    // Both answers must be values before they are compared and used as event ids.
    ASSERT_EQ(a.kind, PageAnswer::Kind::Value);
    ASSERT_EQ(b.kind, PageAnswer::Kind::Value);
    EXPECT_NE(a.value, b.value) << "each listener gets its own id";
    // The count is kept for the web view and so covers the listeners of both its documents.
    EXPECT_EQ(bridge.listeners().count("main"), 2u);

    // Another document's id is not the caller's to remove.
    f.invoke(*event, "unlisten", {{"event", "chat:message"}, {"eventId", a.value}}, second);
    // The answer to the refused removal is not examined; the unchanged count of 2 is the proof.
    // The same arguments sent by the first document then bring it down to 1.
    EXPECT_EQ(bridge.listeners().count("main"), 2u);
    f.invoke(*event, "unlisten", {{"event", "chat:message"}, {"eventId", a.value}}, first);
    EXPECT_EQ(bridge.listeners().count("main"), 1u);
}

TEST_F(BridgeServices, ChannelFetchHandsDataOnlyToItsDocument) {
    // Created outside the service so that the test can store data in the very queue the service
    // reads. The lambda holds a shared pointer to it.
    auto queue = std::make_shared<ChannelDataQueue>();
    // Any web view other than `main` gets a new, empty queue.
    auto fetch = f.add(std::make_shared<ChannelFetchService>([queue](const std::string& webview) {
        return webview == "main" ? queue : std::make_shared<ChannelDataQueue>();
    }));
    // The stored data gets a number as its id, but the page sends it back in a header, so it is
    // turned into text here.
    const auto jsonId = std::to_string(queue->store("document-a", ChannelJson{R"({"progress":50})"}));
    const auto bytesId = std::to_string(queue->store("document-a", Bytes{1, 2, 3}));
    // Builds callers that differ only in document and header. Without an id the header is left out
    // altogether, which is not the same as sending an empty one.
    const auto caller = [](std::string document, std::optional<std::string> id) {
        Caller c{"main", "main", std::move(document), {}};
        if (id) c.headers.emplace_back("Lumen-Channel-Id", *id);
        return c;
    };
    // The order of the rows matters. The other document asks for the JSON first and must not use
    // it up, so the owner still receives it in the next row. A second request by the owner then
    // finds nothing, because a successful fetch removes the data. JSON comes back as a parsed
    // value and bytes as a raw answer.
    struct Case {
        const char* name;
        Caller caller;
        PageAnswer answer;
    } cases[] = {
        {"no id header", caller("document-a", std::nullopt), PageAnswer::error("missing channel id header")},
        {"id not a number", caller("document-a", "x1"), PageAnswer::error("missing channel id header")},
        {"another document", caller("document-b", jsonId), PageAnswer::error("data not found")},
        {"json", caller("document-a", jsonId), PageAnswer::of({{"progress", 50}})},
        {"taken once", caller("document-a", jsonId), PageAnswer::error("data not found")},
        {"bytes", caller("document-a", bytesId), PageAnswer::raw({1, 2, 3})},
    };
    // The arguments are null because the id travels in the header alone.
    for (const auto& c : cases) EXPECT_EQ(f.invoke(*fetch, "fetch", nullptr, c.caller), c.answer) << c.name;
}

}  // namespace
}  // namespace kivo
