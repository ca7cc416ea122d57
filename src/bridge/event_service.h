// The "event" service: listen, unlisten, emit and emit_to for pages, and the
// emitter other services use through ShellApp::emit.
#pragma once

#include "app/service.h"

namespace kivo {

class EventService : public Service {
public:
    EventService();
    std::string pageScript(const ShellApp&) const override;
    Status start(ShellApp& app, const nlohmann::json& section) override;

private:
    ShellApp* app_ = nullptr;
};

}  // namespace kivo
