/*
 * Checks how handlers that may veto a window's closing are asked: in the order they were added,
 * until one answers true. The handlers note their own calls, so the tests see who was asked as
 * well as the result.
 */
#include "core/window.h"

#include <gtest/gtest.h>

#include <string>

namespace kivo {
namespace {

// For false, true, false the handlers asked are "01": the third is not consulted once the second
// has kept the window open.
TEST(CloseRequestChain, AskedInOrderUntilOneKeepsTheWindowOpen) {
    struct Case {
        const char* name;
        std::vector<bool> answers;  // what each handler answers, in order
        bool keepsOpen;
        std::string asked;  // which handlers were asked
    } cases[] = {
        {"no handler", {}, false, ""},
        {"all let it close", {false, false, false}, false, "012"},
        {"first keeps it open", {true, false}, true, "0"},
        {"a later one keeps it open", {false, true, false}, true, "01"},
    };
    for (const auto& c : cases) {
        CloseRequestChain chain;
        std::string asked;
        for (std::size_t i = 0; i < c.answers.size(); ++i)
            chain.add([&asked, i, answer = c.answers[i]] {
                asked += std::to_string(i);
                return answer;
            });
        EXPECT_EQ(chain.keepsOpen(), c.keepsOpen) << c.name;
        EXPECT_EQ(asked, c.asked) << c.name;
    }
}

TEST(CloseRequestChain, AHandlerAddedDuringARequestWaitsForTheNext) {
    CloseRequestChain chain;
    int lateCalls = 0;
    chain.add([&] {
        // The outer handler adds another one on every request. The first request therefore asks no
        // late handler; the second asks the one added in the first, whose true ends it with
        // lateCalls at 1.
        chain.add([&] {
            ++lateCalls;
            return true;
        });
        return false;
    });
    EXPECT_FALSE(chain.keepsOpen());
    EXPECT_EQ(lateCalls, 0);
    EXPECT_TRUE(chain.keepsOpen());
    EXPECT_EQ(lateCalls, 1);
}

}  // namespace
}  // namespace kivo
