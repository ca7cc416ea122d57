// The "event" service: listen, unlisten, emit and emit_to for pages. Every
// command works on the bridge's listener registry and page evaluations,
// which belong to the main thread.
#pragma once

#include "core/service.h"

namespace kivo {

class PageBridge;

class EventService : public Service {
public:
    explicit EventService(PageBridge& bridge);
    std::string pageScript() const override;

private:
    PageBridge& bridge_;
};

}  // namespace kivo
