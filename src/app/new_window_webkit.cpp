/*
 * Two signal handlers pass the address of a new-window request to one callback through
 * openRequested. decidePolicy takes requests that arrive as a policy decision, createView those
 * that reach view creation directly.
 */
#include "app/new_window_webkit.h"

#include <webkit2/webkit2.h>

#include <utility>

#include "core/main_thread.h"

namespace kivo {

namespace {

using OpenLink = std::function<void(const std::string& url)>;

void openRequested(WebKitNavigationAction* action, gpointer open) {
    // A null address becomes an empty string, since building a std::string from null is undefined.
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    (*static_cast<OpenLink*>(open))(uri ? uri : "");
}

gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer open) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // Ignoring the decision ends the request here, so it does not go on to createView and call the
    // callback twice.
    webkit_policy_decision_ignore(decision);
    openRequested(action, open);
    return TRUE;
}

// The engine asks for the new view itself when no policy decision came
// first (window.open without a URL): there is none to give.
GtkWidget* createView(WebKitWebView*, WebKitNavigationAction* action, gpointer open) {
    openRequested(action, open);
    return nullptr;
}

void freeOpen(gpointer open, GClosure*) { delete static_cast<OpenLink*>(open); }

}  // namespace

void routeNewWindowRequests(WebKitWebView* view, std::function<void(const std::string& url)> open) {
    requireMainThread("routeNewWindowRequests");
    if (!view) return;
    // Each connection gets its own heap copy, because freeOpen deletes the data once per
    // connection.
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(decidePolicy), new OpenLink(open), freeOpen,
                          GConnectFlags{});
    g_signal_connect_data(view, "create", G_CALLBACK(createView), new OpenLink(std::move(open)), freeOpen,
                          GConnectFlags{});
}

}  // namespace kivo
