// The start-up trace: lines in the order the steps were marked, each step
// once at its first time, nothing at all when off; and the process start
// read from /proc/<pid>/stat whatever the program's name holds.
#include "core/startup_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace {

// A clock set by hand and a sink that keeps the lines. The trace's callbacks hold a pointer to
// this object, so it must outlive the trace and stay where it is.
struct Recorded {
    double now = 0;
    std::vector<std::string> lines;

    StartupTrace trace(bool enabled, std::optional<double> start) {
        return StartupTrace(enabled, start, [this] { return now; },
                            [this](const std::string& line) { lines.push_back(line); });
    }
};

TEST(StartupTrace, WritesEachStepOnceInMarkOrderWithTimeSinceStart) {
    Recorded recorded;
    StartupTrace trace = recorded.trace(true, 1000.0);
    for (const auto& [at, step] : std::vector<std::pair<double, std::string>>{{1012.5, "context built"},
                                                                             {1040.0, "loop running"},
                                                                             {1050.0, "context built"},
                                                                             {1200.25, "first byte of the page"},
                                                                             {1300.0, "first byte of the page"}}) {
        recorded.now = at;
        trace.mark(step);
    }
    EXPECT_EQ(recorded.lines, (std::vector<std::string>{"kivo-startup 12.5 1012.5 context built",
                                                       "kivo-startup 40.0 1040.0 loop running",
                                                       "kivo-startup 200.2 1200.2 first byte of the page"}));
}

// Without a start there is nothing to subtract from, so the first column stays 0.0 while the
// second still shows the clock's 77.0.
TEST(StartupTrace, WithoutAProcessStartTheFirstColumnIsZero) {
    Recorded recorded;
    StartupTrace trace = recorded.trace(true, std::nullopt);
    recorded.now = 77.0;
    trace.mark("window created");
    EXPECT_EQ(recorded.lines, (std::vector<std::string>{"kivo-startup 0.0 77.0 window created"}));
}

TEST(StartupTrace, OffWritesNothing) {
    Recorded recorded;
    // A start time is given, so the disabled flag alone accounts for the silence.
    StartupTrace trace = recorded.trace(false, 0.0);
    trace.mark("context built");
    EXPECT_FALSE(trace.enabled());
    EXPECT_TRUE(recorded.lines.empty());
}

TEST(StartupTrace, ProcessStartTicksFromProcStat) {
    // What follows the name's closing parenthesis: the state S comes first and the start time,
    // 987654, is the twentieth value. The name must end at the last parenthesis of the line. For
    // "(a) b (c))", stopping at the first one would put two extra words in front, and the
    // twentieth value would be the 1 before the last 0.
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 -20 0 1 0 987654 123 456";
    struct Case {
        const char* name;
        std::string stat;
        std::optional<std::uint64_t> ticks;
    };
    for (const Case& c : std::vector<Case>{
             {"plain name", "4242 (kivo-desktop)" + tail, 987654},
             {"name with spaces and parentheses", "4242 (a) b (c))" + tail, 987654},
             {"no name", "4242 kivo" + tail, std::nullopt},
             {"cut short", "4242 (kivo) S 1 2 3", std::nullopt},
             {"start time not a number", "4242 (kivo) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 -20 0 1 0 x", std::nullopt},
         }) {
        EXPECT_EQ(processStartTicks(c.stat), c.ticks) << c.name;
    }
}

TEST(StartupTrace, ThisProcessStartedBeforeItsTraceWasRead) {
    // The real file, as the kernel writes it for this test program.
    std::FILE* file = std::fopen("/proc/self/stat", "r");
    ASSERT_NE(file, nullptr);
    // One byte is left unread so the text stays terminated, and the view below covers just the
    // bytes that were read.
    char buffer[1024] = {};
    const std::size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    const auto ticks = processStartTicks(std::string_view(buffer, got));
    ASSERT_TRUE(ticks.has_value());
    EXPECT_GT(*ticks, 0u);
}

}  // namespace
}  // namespace kivo
