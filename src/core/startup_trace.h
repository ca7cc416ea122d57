// The start-up trace: with KIVO_TRACE_STARTUP=1 in the environment the
// program writes one line to standard error at each step of its start,
//
//   kivo-startup <ms since the process started> <CLOCK_MONOTONIC ms> <step>
//
// so that the time a start spends in each step can be read from one run, and
// a benchmark that knows when it started the program (on the same monotonic
// clock) can set the marks against its own. Each step is written once, the
// first time it is marked; a step that repeats (a page that commits again
// after a reload) keeps its first time. Any thread.
//
//   traceStartup("context built");
//
// Off, a mark costs one test of a flag read once from the environment.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kivo {

class StartupTrace {
public:
    using Sink = std::function<void(const std::string& line)>;

    // `processStartMs` is when the process started on the monotonic clock
    // that `nowMs` reads; without it the lines give 0 for the first column.
    StartupTrace(bool enabled, std::optional<double> processStartMs, std::function<double()> nowMs, Sink sink);

    bool enabled() const { return enabled_; }
    void mark(std::string_view step);

private:
    const bool enabled_;
    const std::optional<double> processStartMs_;
    const std::function<double()> nowMs_;
    const Sink sink_;
    std::mutex mutex_;
    std::set<std::string, std::less<>> marked_;
};

// The clock ticks since boot at which the process started: field 22 of
// /proc/<pid>/stat. The second field, the program name in parentheses, may
// itself hold spaces and parentheses, so fields are counted from the last ")".
std::optional<std::uint64_t> processStartTicks(std::string_view procStat);

// The process-wide trace, set up from the environment on first use.
StartupTrace& startupTrace();

inline void traceStartup(std::string_view step) {
    if (StartupTrace& trace = startupTrace(); trace.enabled()) trace.mark(step);
}

}  // namespace kivo
