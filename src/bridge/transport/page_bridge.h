// The page bridge's engine side: the "ipc" custom scheme and script message
// handler of every web view, dispatch of page calls to services on a worker
// pool, script evaluation in pages, page channels and event emission.
//
// The bridge trusts a document, not a window. Only documents of the origins
// the permission table serves get the bridge scripts and the invoke key;
// every call names the document that made it (bridge/trust/documents.h), and
// answers, events and channel messages are evaluated only for that document
// while it is the one in its web view.
//
// Main thread: configureEngine, attachWindow, listen and everything the
// engine calls. Any thread: evaluateFor, emit, runOnWorker, channel sends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/trust/dispatch.h"
#include "bridge/events/events.h"
#include "bridge/transport/invoke_request.h"
#include "bridge/channels/page_channel.h"
#include "bridge/trust/page_origins.h"
#include "common/rate_limit.h"
#include "common/result.h"
#include "core/work_queue.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace kivo {

class ServiceList;
class Window;
struct WindowSettings;

class PageBridge {
public:
    // What the bridge needs from the application; all of it outlives the bridge.
    struct Setup {
        const std::string& invokeKey;
        const PermissionTable& permissions;
        bool freezePrototype = false;
        const ServiceList& services;
    };
    explicit PageBridge(Setup setup);
    ~PageBridge();
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    // The scripts for a window's web view, around the services' own scripts.
    std::vector<std::string> pageScriptsFor(const WindowSettings& window,
                                            const std::vector<std::string>& serviceScripts) const;
    // The engine's allow list for those scripts (it matches hosts; the
    // scripts check the exact origin themselves).
    std::vector<std::string> scriptAllowList() const;
    // Registers the "ipc" scheme and message handler for the web view that
    // will be labelled `label`.
    void configureEngine(WebKitWebContext* context, WebKitUserContentManager* content, const std::string& label);
    // Once the window exists: its web view answers calls, its events flow.
    void attachWindow(Window& window);

    // Evaluates `script` in the web view for `document`, fire and forget:
    // only while that document is live there, and inside the page only if it
    // is that document. Posted to the main thread; evaluations run in posting order.
    void evaluateFor(const std::string& webviewLabel, const std::string& document, std::string script);

    // Runs `task` on the worker pool (16 workers; a call waits for one, it
    // is never dropped).
    void runOnWorker(std::function<void()> task);

    ListenerRegistry& listeners() { return listeners_; }
    // Emits to every web view's listeners that hear `target` (absent: everyone).
    Status emit(const std::string& event, const nlohmann::json& payload,
                const std::optional<EventAddressee>& target = std::nullopt);
    // Registers a listener of `document` and records it in the page (main thread).
    std::uint32_t listen(const std::string& webviewLabel, const std::string& document, const std::string& event,
                         const EventAddressee& target, std::uint32_t handler);

    // The web view's queue of channel data waiting to be fetched.
    std::shared_ptr<ChannelDataQueue> channelQueue(const std::string& webviewLabel);

private:
    struct Webview;

    static void onSchemeRequest(WebKitURISchemeRequest* request, void* data);
    void handleSchemeRequest(WebKitURISchemeRequest* request);
    void handleFallbackMessage(const std::string& label, std::string text);
    DispatchDecision decide(const InvokeRequest& request, const Webview& entry) const;
    bool admit(Webview& entry, const InvokeRequest& request, const std::optional<std::string>& origin);
    void forward(InvokeRequest request, DispatchDecision decision, Webview& entry,
                 std::function<void(InvokeResponse)> deliver);
    void reportWrongKey(const std::string& line);
    void onMainFrameCommitted(const std::string& label);
    void onDocumentIdentified(const std::string& label, std::uint64_t generation,
                              const std::optional<std::string>& token);
    void syncDocuments(Webview& entry);
    void evaluateNowFor(const Webview& entry, const std::string& document, const std::string& script);
    void evaluateInServedDocument(const std::string& webviewLabel, const std::string& script);
    std::shared_ptr<Webview> webview(const std::string& label) const;
    std::shared_ptr<Webview> webviewFor(WebKitWebView* view) const;

    Setup setup_;
    std::vector<PageOrigin> origins_;
    std::unique_ptr<WorkQueue> pool_;  // why 16 workers, and what a page sees when all are busy: page_bridge_webkit.cpp
    ListenerRegistry listeners_;
    // Main thread only: a page can send wrong keys as fast as it likes.
    RateLimit wrongKeyLines_{5, std::chrono::seconds(1)};

    mutable std::mutex webviewsMutex_;
    std::map<std::string, std::shared_ptr<Webview>> webviews_;
};

}  // namespace kivo
