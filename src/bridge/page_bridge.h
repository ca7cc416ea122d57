// The page bridge's engine side: the "ipc" custom scheme and script message
// handler of every web view, dispatch of page calls to services on a worker
// pool, script evaluation in pages, page channels and event emission.
//
// Main thread: configureEngine, attachWindow and everything the engine calls.
// Any thread: evaluate, emit, runOnWorker, channel sends.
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

#include "bridge/events.h"
#include "bridge/invoke_request.h"
#include "bridge/page_channel.h"
#include "common/result.h"

typedef struct _GThreadPool GThreadPool;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace kivo {

class ShellApp;
class MainWindow;
struct WindowSettings;

class PageBridge {
public:
    explicit PageBridge(ShellApp& app);
    ~PageBridge();
    PageBridge(const PageBridge&) = delete;
    PageBridge& operator=(const PageBridge&) = delete;

    // The scripts for a window's web view, around the services' own scripts.
    std::vector<std::string> pageScriptsFor(const WindowSettings& window,
                                            const std::vector<std::string>& serviceScripts) const;
    // Registers the "ipc" scheme and message handler for the web view that
    // will be labelled `label`.
    void configureEngine(WebKitWebContext* context, WebKitUserContentManager* content, const std::string& label);
    // Once the window exists: its web view answers calls, its events flow.
    void attachWindow(MainWindow& window);

    // Evaluates `script` in the web view, fire and forget. Posted to the main
    // thread; evaluations run in posting order.
    void evaluate(const std::string& webviewLabel, std::string script);

    // Runs `task` on the worker pool.
    void runOnWorker(std::function<void()> task);

    ListenerRegistry& listeners() { return listeners_; }
    // Emits to every web view's listeners that hear `target` (absent: everyone).
    Status emit(const std::string& event, const nlohmann::json& payload,
                const std::optional<EventAddressee>& target = std::nullopt);
    // Registers a page listener and records it in the page (main thread).
    std::uint32_t listen(const std::string& webviewLabel, const std::string& event, const EventAddressee& target,
                         std::uint32_t handler);

    // The web view's queue of channel data waiting to be fetched.
    std::shared_ptr<ChannelDataQueue> channelQueue(const std::string& webviewLabel);
    std::shared_ptr<ChannelSink> channelSink(const std::string& webviewLabel);

private:
    struct Webview;

    static void onSchemeRequest(WebKitURISchemeRequest* request, void* data);
    void handleSchemeRequest(WebKitURISchemeRequest* request);
    void handleFallbackMessage(const std::string& label, const std::string& text);
    void dispatch(InvokeRequest request, const std::string& label, std::function<void(InvokeResponse)> deliver);
    void onMainFrameCommitted(const std::string& label);
    void evaluateNow(const std::string& webviewLabel, const std::string& script);
    std::shared_ptr<Webview> webview(const std::string& label) const;
    std::shared_ptr<Webview> webviewFor(WebKitWebView* view) const;

    ShellApp& app_;
    GThreadPool* pool_ = nullptr;
    ListenerRegistry listeners_;

    mutable std::mutex webviewsMutex_;
    std::map<std::string, std::shared_ptr<Webview>> webviews_;
};

}  // namespace kivo
