#include "core/startup_trace.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kivo {

namespace {

double clockMs(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The kernel counts the start in ticks since boot, on the clock that goes on
// through a suspend; the trace's times are on the monotonic clock, which
// does not, so the start is carried over through how long ago it was.
std::optional<double> processStartOnMonotonicClock() {
    std::ifstream file("/proc/self/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto ticks = processStartTicks(stat);
    const long perSecond = sysconf(_SC_CLK_TCK);
    if (!ticks || perSecond <= 0) return std::nullopt;
    const double startedMs = static_cast<double>(*ticks) * 1000.0 / static_cast<double>(perSecond);
    const double agoMs = clockMs(CLOCK_BOOTTIME) - startedMs;
    return clockMs(CLOCK_MONOTONIC) - agoMs;
}

bool tracingRequested() {
    const char* value = std::getenv("KIVO_TRACE_STARTUP");
    return value && std::string_view(value) == "1";
}

}  // namespace

StartupTrace::StartupTrace(bool enabled, std::optional<double> processStartMs, std::function<double()> nowMs,
                           Sink sink)
    : enabled_(enabled), processStartMs_(processStartMs), nowMs_(std::move(nowMs)), sink_(std::move(sink)) {}

void StartupTrace::mark(std::string_view step) {
    if (!enabled_) return;
    std::lock_guard lock(mutex_);
    if (!marked_.emplace(step).second) return;
    const double now = nowMs_();
    char line[64];
    std::snprintf(line, sizeof line, "kivo-startup %.1f %.1f ", processStartMs_ ? now - *processStartMs_ : 0.0, now);
    sink_(line + std::string(step));
}

std::optional<std::uint64_t> processStartTicks(std::string_view procStat) {
    const auto nameEnd = procStat.rfind(')');
    if (nameEnd == std::string_view::npos) return std::nullopt;
    // After the name come field 3 (the state) to field 22 (the start time).
    std::istringstream fields{std::string(procStat.substr(nameEnd + 1))};
    std::string field;
    for (int index = 3; index < 22; ++index)
        if (!(fields >> field)) return std::nullopt;
    std::uint64_t ticks = 0;
    if (!(fields >> ticks)) return std::nullopt;
    return ticks;
}

StartupTrace& startupTrace() {
    static StartupTrace trace = [] {
        const bool enabled = tracingRequested();
        return StartupTrace(enabled, enabled ? processStartOnMonotonicClock() : std::nullopt,
                            [] { return clockMs(CLOCK_MONOTONIC); },
                            [](const std::string& line) {
                                std::fprintf(stderr, "%s\n", line.c_str());
                                std::fflush(stderr);
                            });
    }();
    return trace;
}

}  // namespace kivo
