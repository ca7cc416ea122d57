#include "integration/process_service.h"

#include <cstdint>

#include "core/arguments.h"

namespace kivo {

// Both commands only hand a request to the event loop, which then runs the
// exit sequence; the answer may not reach the page before it closes.
ProcessService::ProcessService() : Service("process") {
    addCommand("exit", RunsOn::MainThread, [this](Invocation& call) {
        auto code = argWith<std::int32_t>(call, "code", decodeI32);
        if (!code) return call.resolver->reject(code.error());
        call.resolver->resolve(nullptr);
        host().requestExit(*code);
    });
    addCommand("restart", RunsOn::MainThread, [this](Invocation& call) {
        call.resolver->resolve(nullptr);
        host().requestRestart();
    });
}

}  // namespace kivo
