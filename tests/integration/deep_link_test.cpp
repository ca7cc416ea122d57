#include "integration/deep_link.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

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

}  // namespace
}  // namespace kivo
