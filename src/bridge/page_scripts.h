// The scripts every page gets, injected at document start into the top
// frame, in this order: base, transport (with the invoke key), metadata (the
// window and web view labels), the initialisation script (pattern, routing,
// callbacks and invoke, event delivery), then the services' scripts in list
// order, then the zoom script when zoom hot keys are enabled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kivo {

class PermissionTable;

struct PageScriptOptions {
    std::string invokeKey;
    std::string windowLabel;
    std::string webviewLabel;
    bool freezePrototype = false;
    bool zoomHotkeys = false;
};

std::vector<std::string> pageScripts(const PageScriptOptions& options, const std::vector<std::string>& serviceScripts);

// The event service's own page script (`__LUMEN_EVENT_PLUGIN_INTERNALS__`).
std::string eventServicePageScript();

// The permission table compiled into the program.
Result<PermissionTable> builtInPermissionTable();

}  // namespace kivo
