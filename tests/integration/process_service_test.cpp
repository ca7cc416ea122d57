// The process commands hand exit and restart requests to the host.
#include "integration/process_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "service_fixture.h"

namespace kivo {
namespace {

using testing::PageAnswer;
using testing::ServiceFixture;

// Each case checks both the answer to the page and what reached the host, so a refused argument
// must also leave the list of exit requests empty.
TEST(ProcessService, ExitAsksForTheGivenStatus) {
    struct Case {
        const char* name;
        nlohmann::json body;
        PageAnswer answer;
        // `{3}` is one request with status 3, `{0}` is one request with status 0, and `{}` is no
        // request.
        std::vector<std::optional<int>> exitRequests;
    };
    // 2147483647 is the largest signed 32-bit value and goes through. One more is refused with an
    // error; it must not wrap round to a negative status.
    const Case cases[] = {
        {"status 3", {{"code", 3}}, PageAnswer::of(nullptr), {3}},
        {"status 0", {{"code", 0}}, PageAnswer::of(nullptr), {0}},
        {"negative status", {{"code", -1}}, PageAnswer::of(nullptr), {-1}},
        {"largest status", {{"code", 2147483647}}, PageAnswer::of(nullptr), {2147483647}},
        {"missing code", nlohmann::json::object(),
         PageAnswer::error("invalid args `code` for command `exit`: command exit missing required key code"),
         {}},
        {"code past 32 bits", {{"code", 2147483648LL}},
         PageAnswer::error("invalid args `code` for command `exit`: invalid value: integer `2147483648`, expected i32"),
         {}},
        {"code as text", {{"code", "3"}},
         PageAnswer::error("invalid args `code` for command `exit`: invalid type: string \"3\", expected i32"),
         {}},
        {"fractional code", {{"code", 1.5}},
         PageAnswer::error("invalid args `code` for command `exit`: invalid type: floating point `1.5`, expected i32"),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case keeps the requests of earlier cases out of the host's
        // lists.
        ServiceFixture f;
        auto process = f.add(std::make_shared<ProcessService>());
        EXPECT_EQ(f.invoke(*process, "exit", c.body), c.answer);
        EXPECT_EQ(f.host.exitRequests, c.exitRequests);
        EXPECT_EQ(f.host.restartRequests, 0);
    }
}

// A bytes body has no keys, so `code` cannot be looked up. The answer is an error that names the
// payload kind, and the host is not asked to exit.
TEST(ProcessService, ExitWithABytesBodyIsAnArgumentError) {
    ServiceFixture f;
    auto process = f.add(std::make_shared<ProcessService>());
    EXPECT_EQ(f.invokeBytes(*process, "exit", Bytes{1, 2}),
              PageAnswer::error("invalid args `code` for command `exit`: command exit expected a value for key code "
                                "but the IPC call used a bytes payload"));
    EXPECT_TRUE(f.host.exitRequests.empty());
}

TEST(ProcessService, RestartAsksForARestartOnly) {
    ServiceFixture f;
    auto process = f.add(std::make_shared<ProcessService>());
    EXPECT_EQ(f.invoke(*process, "restart"), PageAnswer::of(nullptr));
    // The counter proves one request, not merely some; the empty list proves that a restart is not
    // also sent as an exit.
    EXPECT_EQ(f.host.restartRequests, 1);
    EXPECT_TRUE(f.host.exitRequests.empty());
}

}  // namespace
}  // namespace kivo
