/*
 * Checks how configured schemes and program arguments turn into a deep link. The first two tests
 * call the parsing functions directly. The last one runs DeepLinkService in a ServiceFixture,
 * gives it a launch and in some cases a second launch, then compares what the page can query with
 * the events the host recorded. Every case there has its own fixture, so links and events do not
 * carry over.
 */
#include "integration/deep_link.h"

#include <gtest/gtest.h>

#include "service_fixture.h"

namespace kivo {
namespace {

// No section gives no value, while a section without a desktop entry gives an empty list, so the
// two can be told apart. One object and a list of objects are both accepted. The lists [kivo, b]
// and [b, c] give kivo, b, c: a repeated scheme keeps its first place.
TEST(DeepLinkSchemes, UnionOfEntriesInOrder) {
    EXPECT_EQ(configuredSchemes(nullptr), std::nullopt);
    EXPECT_EQ(configuredSchemes(nlohmann::json::parse(R"({"desktop": {"schemes": ["kivo"]}})")),
              (std::vector<std::string>{"kivo"}));
    EXPECT_EQ(configuredSchemes(nlohmann::json::parse(
                  R"({"desktop": [{"schemes": ["kivo", "b"]}, {"schemes": ["b", "c"]}]})")),
              (std::vector<std::string>{"kivo", "b", "c"}));
    EXPECT_EQ(configuredSchemes(nlohmann::json::parse(R"({"mobile": []})")), std::vector<std::string>{});
}

TEST(DeepLinkArguments, OnlyOneConfiguredUrlIsALink) {
    const std::vector<std::string> schemes{"kivo"};
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::optional<std::string> link;
    } cases[] = {
        {"one link", {"/app", "kivo://room/42"}, "kivo://room/42"},
        {"scheme lower-cased by the parser", {"/app", "KIVO://room/42"}, "kivo://room/42"},
        {"serialised form", {"/app", "kivo://Room/a/../b?x#y"}, "kivo://Room/b?x#y"},
        {"no argument", {"/app"}, std::nullopt},
        {"two arguments", {"/app", "kivo://room/42", "x"}, std::nullopt},
        {"other scheme", {"/app", "https://kivo.chat/"}, std::nullopt},
        {"not a url", {"/app", "room/42"}, std::nullopt},
        {"invalid utf-8", {"/app", "kivo://\xff"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(deepLinkFromArguments(c.argv, schemes), c.link) << c.name;
    EXPECT_EQ(deepLinkFromArguments({"/app", "kivo://x"}, {"KIVO"}), std::nullopt)
        << "an upper-case configured scheme never matches";
}

TEST(DeepLinkService, CurrentLinkComesFromTheLaunchAndLaterHandOvers) {
    const nlohmann::json section = nlohmann::json::parse(R"({"desktop": {"schemes": ["kivo"]}})");
    struct Case {
        const char* name;
        // A null section stands for an application that has no deep links configured.
        nlohmann::json section;
        std::vector<std::string> launch;
        std::vector<std::string> handOver;  // a second launch's arguments, empty for none
        nlohmann::json current;             // what get_current answers afterwards
        std::size_t events;                 // "deep-link://new-url" emitted
    } cases[] = {
        {"plain launch", section, {"/app"}, {}, nullptr, 0},
        {"launched with a link", section, {"/app", "kivo://room/1"}, {}, {"kivo://room/1"}, 1},
        {"link handed over later", section, {"/app"}, {"/app", "kivo://room/2"}, {"kivo://room/2"}, 1},
        {"later link replaces the first", section, {"/app", "kivo://a"}, {"/app", "kivo://b"}, {"kivo://b"}, 2},
        {"hand-over without a link keeps it", section, {"/app", "kivo://a"}, {"/app"}, {"kivo://a"}, 1},
        {"other scheme", section, {"/app", "https://kivo.chat/"}, {}, nullptr, 0},
        {"deep links off", nullptr, {"/app", "kivo://room/1"}, {}, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ServiceFixture f;
        f.host.argumentsValue = c.launch;
        auto service = f.add(std::make_shared<DeepLinkService>(), c.section);
        // An empty list means there was no second launch. A second launch without a link still
        // carries the program name, as in {"/app"}.
        if (!c.handOver.empty()) service->handleLaunchArguments(c.handOver);
        EXPECT_EQ(f.invoke(*service, "get_current"), testing::PageAnswer::of(c.current));
        ASSERT_EQ(f.host.emitted.size(), c.events);
        for (const auto& [name, payload] : f.host.emitted) {
            EXPECT_EQ(name, "deep-link://new-url");
            EXPECT_TRUE(payload.is_array() && payload.size() == 1);
        }
        // Ends the case here, because the next line dereferences the command.
        ASSERT_NE(service->command("get_current"), nullptr);
        EXPECT_EQ(service->command("get_current")->runsOn, Service::RunsOn::MainThread);
    }
}

}  // namespace
}  // namespace kivo
