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

#include "bridge/trust/page_origins.h"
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
// `origin` whose token is `document`, so an answer or event meant for a
// document that has since been replaced is dropped by the page it lands in.
// The origin is tested first and reads nothing but `location`, whose members
// a page cannot redefine: in a foreign document no function of the page runs
// before the test fails, so nothing of the script can be observed there.
//   if (location.origin === "https://app.example" &&
//       window.__LUMEN_INTERNALS__.documentToken === "<token>") { <script> }
// (location.host and location.protocol for a scheme whose origin is opaque).
// Kept this short on purpose: every event and late answer is one of these,
// and the engine parses each anew.
std::string scriptForDocument(const PageOrigin& origin, std::string_view document, std::string_view script);

// Evaluates to the token of the document it runs in (null without the bridge).
std::string documentTokenQuery();

// The event service's own page script (`__LUMEN_EVENT_PLUGIN_INTERNALS__`).
std::string eventServicePageScript();

// The permission table compiled into the program.
Result<PermissionTable> builtInPermissionTable();

}  // namespace kivo
