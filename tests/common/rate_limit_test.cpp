#include "common/rate_limit.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using namespace std::chrono_literals;

TEST(RateLimit, BurstThenOnePerIntervalCountingWhatWasHeldBack) {
    RateLimit limit(3, 1s);
    const auto start = RateLimit::Clock::time_point{} + 100s;
    int passed = 0;
    for (int i = 0; i < 400; ++i) passed += limit.take(start + i * 1ms).has_value();
    EXPECT_EQ(passed, 3);  // 400 lines within 0.4 s: only the burst
    auto next = limit.take(start + 1500ms);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->suppressed, 397u);
    EXPECT_FALSE(limit.take(start + 1600ms));
    // A long quiet spell refills the burst, never more.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.take(start + 1h)) << i;
    EXPECT_FALSE(limit.take(start + 1h));
}

}  // namespace
}  // namespace kivo
