// Wire format 2: a page call sent as one JSON text through the "ipc" script
// message handler, used when the page cannot reach the custom scheme.
//
//   {"cmd": "plugin:app|version", "callback": 1, "error": 2, "payload": {},
//    "options": {"headers": {...}, "customProtocolIpcBlocked": true},
//    "__LUMEN_INVOKE_KEY__": "<20 chars>", "__LUMEN_DOCUMENT__": "<document token>"}
//
// The page URL is not in the message: the caller passes the URL of the
// document committed last in the web view. A message that does not parse yields the text the page gets
// as a console error.
#pragma once

#include <string_view>

#include "bridge/transport/invoke_request.h"
#include "common/result.h"

namespace kivo {

Result<InvokeRequest> parseFallbackMessage(std::string_view text, const Url& pageUrl);

}  // namespace kivo
