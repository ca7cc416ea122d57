// Calls handed on in the order they came, whichever of them waits for a
// parse on a worker; each row is a sequence of arrivals and finished parses
// and the order the calls went on in.
#include "bridge/transport/call_order.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kivo {
namespace {

TEST(CallOrder, CallsGoOnInTheOrderTheyCame) {
    // "a": call a arrives with its body parsed; "A": call a arrives and its
    // parse starts; "a.": the parse of a is done; "a>b": call a arrives and,
    // while it goes on, call b arrives.
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> wentOn;  // after each step, what went on so far
    };
    const Case cases[] = {
        {"small calls go on at once", {"a", "b"}, {"a", "ab"}},
        {"a call waits for a parse before it", {"A", "b", "a."}, {"", "", "ab"}},
        {"parses finishing out of order", {"A", "B", "c", "b.", "a."}, {"", "", "", "", "abc"}},
        {"only the calls behind a parse wait", {"a", "B", "c", "b.", "d"}, {"a", "a", "a", "abc", "abcd"}},
        {"a call handed in by the first goes after it", {"a>b", "c"}, {"ab", "abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallOrder order;
        std::string log;
        std::map<char, std::shared_ptr<CallOrder::Place>> parsing;
        std::vector<std::string> seen;
        for (const std::string& step : c.steps) {
            const char name = static_cast<char>(std::tolower(step[0]));
            if (step.size() == 2 && step[1] == '.') {
                order.fill(parsing.at(name), [&log, name] { log += name; });
            } else if (std::isupper(static_cast<unsigned char>(step[0]))) {
                parsing[name] = order.hold();
            } else if (step.size() == 3 && step[1] == '>') {
                // Goes on and, while it does, hands in the next call.
                const char next = step[2];
                order.run([&, name, next] {
                    log += name;
                    order.run([&log, next] { log += next; });
                });
            } else {
                order.run([&log, name] { log += name; });
            }
            seen.push_back(log);
        }
        EXPECT_EQ(seen, c.wentOn);
        EXPECT_EQ(order.waiting(), 0u);
    }
}

}  // namespace
}  // namespace kivo
