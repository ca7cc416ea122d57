// The scripts every page gets, injected at document start into the top
// frame, in this order: base, transport (with the invoke key), metadata (the
// window and web view labels), the initialisation script (pattern, routing,
// callbacks and invoke, event delivery), then the services' scripts in list
// order, then the zoom script when zoom hot keys are enabled. Each runs only
// in documents of the origins the bridge serves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/page_origins.h"
#include "common/result.h"

namespace kivo {

class PermissionTable;

struct PageScriptOptions {
    std::string invokeKey;
    std::string windowLabel;
    std::string webviewLabel;
    bool freezePrototype = false;
    bool zoomHotkeys = false;
    std::vector<PageOrigin> origins;  // the documents that get the scripts
};

std::vector<std::string> pageScripts(const PageScriptOptions& options, const std::vector<std::string>& serviceScripts);

// `script` evaluated for one document: it runs only in a document of
// `origins` whose token is `document`, so an answer or event meant for a
// document that has since been replaced is dropped by the page it lands in.
// The origin is tested first, reading nothing a foreign page could define.
std::string scriptForDocument(const std::vector<PageOrigin>& origins, std::string_view document,
                              std::string_view script);

// Evaluates to the token of the document it runs in (null without the bridge).
std::string documentTokenQuery();

// The event service's own page script (`__LUMEN_EVENT_PLUGIN_INTERNALS__`).
std::string eventServicePageScript();

// The permission table compiled into the program.
Result<PermissionTable> builtInPermissionTable();

}  // namespace kivo
