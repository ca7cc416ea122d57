/*
 * Runs steps in arrival order from one queue. A step runs at once when nothing waits or runs;
 * otherwise it takes a place, and an unfilled place at the front holds back those behind it.
 */
#include "bridge/transport/call_order.h"

#include <utility>

namespace kivo {

struct CallOrder::Place {
    Step step;
    bool filled = false;
};

void CallOrder::run(Step step) {
    if (line_.empty() && !running_) {
        running_ = true;
        step();
        running_ = false;
        runReady();  // what the step itself handed in meanwhile
        return;
    }
    fill(hold(), std::move(step));
}

std::shared_ptr<CallOrder::Place> CallOrder::hold() {
    line_.push_back(std::make_shared<Place>());
    return line_.back();
}

void CallOrder::fill(const std::shared_ptr<Place>& place, Step step) {
    place->step = std::move(step);
    place->filled = true;
    runReady();
}

void CallOrder::runReady() {
    // Reached from inside a step: whoever runs that step drains the line afterwards, so steps
    // never nest.
    if (running_) return;
    running_ = true;
    while (!line_.empty() && line_.front()->filled) {
        auto next = std::move(line_.front());
        line_.pop_front();
        next->step();
    }
    running_ = false;
}

}  // namespace kivo
