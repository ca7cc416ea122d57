// One web view's calls handed on in the order they came, while the body of
// a large call is parsed on a worker. The page sees answers to the commands
// that finish on the main thread in the order it sent them; a call that
// comes while a large one before it is still being parsed waits for it, so
// parsing off the main thread changes nothing the page can observe.
//
//   if (small) order.run([=] { forward(call); });          // now, or after those waiting
//   auto place = order.hold();                             // large: keep its place...
//   runOnWorker([=] { parse(); postToMain([=] { order.fill(place, [=] { forward(call); }); }); });
//
// Main thread, like everything the engine hands the bridge.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

namespace kivo {

class CallOrder {
public:
    using Step = std::function<void()>;
    struct Place;

    // Runs `step` now when no call before it waits, else after them.
    void run(Step step);
    // A place in line for a call whose step is known later.
    std::shared_ptr<Place> hold();
    // Gives a held place its step: it runs once every place before it has.
    void fill(const std::shared_ptr<Place>& place, Step step);

    // Places held or filled and not run yet.
    std::size_t waiting() const { return line_.size(); }

private:
    void runReady();

    std::deque<std::shared_ptr<Place>> line_;
    bool running_ = false;  // a step is running: what it adds waits its turn
};

// The smallest body the bridge reads and parses on a worker rather than on
// the main thread (bridge/transport/body_parsing.cpp, alone in its library so that a
// benchmark can link a baseline of its own).
std::size_t smallestBodyParsedOffMain();

}  // namespace kivo
