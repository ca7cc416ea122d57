// A token bucket for diagnostics that outside input can trigger: a burst of
// lines goes through, then at most one per interval, and the lines held back
// are counted so the next one that passes can say how many there were.
//
//   RateLimit limit(5, std::chrono::seconds(1));
//   if (auto pass = limit.take(Clock::now())) {
//       if (pass->suppressed) log(std::to_string(pass->suppressed) + " lines suppressed");
//       log(line);
//   }
//
// Not thread-safe: callers use it from one thread (the bridge's main thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace kivo {

class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    struct Pass {
        std::size_t suppressed = 0;  // lines held back since the last one that passed
    };

    RateLimit(std::size_t burst, Clock::duration interval) : burst_(burst), interval_(interval), tokens_(burst) {}

    std::optional<Pass> take(Clock::time_point now) {
        if (!started_) {
            started_ = true;
            lastRefill_ = now;
        }
        if (now > lastRefill_ && interval_.count() > 0) {
            const auto earned = static_cast<std::size_t>((now - lastRefill_) / interval_);
            if (earned > 0) {
                tokens_ = tokens_ + earned > burst_ ? burst_ : tokens_ + earned;
                lastRefill_ += earned * interval_;
            }
        }
        if (tokens_ == 0) {
            ++suppressed_;
            return std::nullopt;
        }
        --tokens_;
        Pass pass{suppressed_};
        suppressed_ = 0;
        return pass;
    }

private:
    std::size_t burst_;
    Clock::duration interval_;
    std::size_t tokens_;
    std::size_t suppressed_ = 0;
    bool started_ = false;
    Clock::time_point lastRefill_{};
};

}  // namespace kivo
