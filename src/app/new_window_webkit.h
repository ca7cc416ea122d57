// The web engine's requests for a new browsing context (window.open, a
// target=_blank link the page script leaves alone) never get one: the
// hosted page stays where it is, and each request's address goes to
// `open` (the link opener's openNewWindowRequest), on the main thread.
//
//   routeNewWindowRequests(window->webView(), [opener](const std::string& url) {
//       opener->openNewWindowRequest(url);
//   });
#pragma once

#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace kivo {

// Main thread. `open` lives as long as the web view.
void routeNewWindowRequests(WebKitWebView* view, std::function<void(const std::string& url)> open);

}  // namespace kivo
