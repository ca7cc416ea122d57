#include "bridge/page_bridge.h"

#include <glib.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <set>

#include "app/gobject_ptr.h"
#include "app/main_thread.h"
#include "app/main_window.h"
#include "app/shell_app.h"
#include "bridge/answer_stream.h"
#include "bridge/dispatch.h"
#include "bridge/fallback_message.h"
#include "bridge/ipc_request.h"
#include "bridge/page_scripts.h"
#include "bridge/window_events.h"

namespace kivo {

namespace {

// Commands may block (downloads, bus calls); a bounded pool keeps a page that
// floods the bridge from starting unbounded threads.
constexpr int kMaxWorkerThreads = 16;

// What the engine and the page scripts send on a call: the bridge's four,
// Origin, Referer, Accept, User-Agent and a few more.
constexpr std::size_t kUsualRequestHeaders = 12;

void runTask(gpointer task, gpointer) {
    std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(task));
    (*owned)();
}

// A GObject reference that may be dropped on any thread: WebKit objects are
// released on the main thread only.
template <class T>
std::shared_ptr<T> holdForMainThread(T* object) {
    g_object_ref(object);
    return std::shared_ptr<T>(object, [](T* held) {
        if (onMainThread()) {
            g_object_unref(held);
        } else {
            postToMain([held] { g_object_unref(held); });
        }
    });
}

IpcHttpRequest readSchemeRequest(WebKitURISchemeRequest* request) {
    IpcHttpRequest http;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    http.method = method ? method : "GET";
    const char* path = webkit_uri_scheme_request_get_path(request);
    http.path = path ? path : "";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        http.headers.reserve(kUsualRequestHeaders);
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer out) {
                static_cast<decltype(http.headers)*>(out)->emplace_back(name, value);
            },
            &http.headers);
    }
    // The engine hands the body over as an in-memory stream, so reading it
    // here does not wait on anything.
    GObjectPtr<GInputStream> body(webkit_uri_scheme_request_get_http_body(request));
    if (body) {
        char buffer[64 * 1024];
        for (;;) {
            const gssize n = g_input_stream_read(body.get(), buffer, sizeof buffer, nullptr, nullptr);
            if (n <= 0) break;
            http.body.append(buffer, static_cast<std::size_t>(n));
        }
    }
    return http;
}

void finishSchemeRequest(WebKitURISchemeRequest* request, HttpReply reply) {
    const auto size = static_cast<gint64>(reply.body.size());
    GObjectPtr<GInputStream> stream(newAnswerStream(std::move(reply.body)));
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), reply.status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : reply.headers) {
        // The names and values are literals, so their data is terminated.
        if (headerNamesEqual(name, "Content-Type"))
            webkit_uri_scheme_response_set_content_type(response.get(), value.data());
        soup_message_headers_append(headers, name.data(), value.data());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// WebKitGTK 4.1 still hands script messages over as WebKitJavascriptResult,
// whose accessor is deprecated; the 6.0 API passes the JSCValue directly.
// Drop this when the shell moves to that API.
JSCValue* scriptMessageValue(WebKitJavascriptResult* result) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return webkit_javascript_result_get_js_value(result);
#pragma GCC diagnostic pop
}

struct WebviewTag {
    PageBridge* bridge;
    std::string label;
};

void freeWebviewTag(gpointer data, GClosure*) { delete static_cast<WebviewTag*>(data); }

}  // namespace


struct PageBridge::Webview {
    std::string label;
    std::string windowLabel;
    WebKitWebView* view = nullptr;  // main thread only
    std::shared_ptr<ChannelDataQueue> queue = std::make_shared<ChannelDataQueue>();
    std::shared_ptr<ChannelSink> sink;
    std::uint64_t generation = 0;  // main-frame documents committed so far; main thread only
};

namespace {

class WebviewChannelSink : public ChannelSink {
public:
    WebviewChannelSink(PageBridge& bridge, std::string label, std::shared_ptr<ChannelDataQueue> queue)
        : bridge_(bridge), label_(std::move(label)), queue_(std::move(queue)) {}

    void sendChannelMessage(std::uint32_t channelId, std::optional<std::uint32_t> index, ChannelData data) override {
        bridge_.evaluate(label_, channelMessageScript(*queue_, channelId, index, std::move(data)));
    }

private:
    PageBridge& bridge_;
    std::string label_;
    std::shared_ptr<ChannelDataQueue> queue_;
};

}  // namespace

PageBridge::PageBridge(ShellApp& app) : app_(app) {
    pool_ = g_thread_pool_new(runTask, nullptr, kMaxWorkerThreads, FALSE, nullptr);
}

PageBridge::~PageBridge() {
    if (pool_) g_thread_pool_free(pool_, TRUE, FALSE);
}

void PageBridge::runOnWorker(std::function<void()> task) {
    g_thread_pool_push(pool_, new std::function<void()>(std::move(task)), nullptr);
}

std::vector<std::string> PageBridge::pageScriptsFor(const WindowSettings& window,
                                                    const std::vector<std::string>& serviceScripts) const {
    PageScriptOptions options;
    options.invokeKey = app_.invokeKey();
    options.windowLabel = window.label;
    options.webviewLabel = window.label;
    options.freezePrototype = app_.context().security().freezePrototype;
    options.zoomHotkeys = window.zoomHotkeysEnabled;
    return pageScripts(options, serviceScripts);
}

std::shared_ptr<PageBridge::Webview> PageBridge::webview(const std::string& label) const {
    std::lock_guard lock(webviewsMutex_);
    auto it = webviews_.find(label);
    return it == webviews_.end() ? nullptr : it->second;
}

std::shared_ptr<PageBridge::Webview> PageBridge::webviewFor(WebKitWebView* view) const {
    std::lock_guard lock(webviewsMutex_);
    for (const auto& [label, entry] : webviews_)
        if (view && entry->view == view) return entry;
    return nullptr;
}

std::shared_ptr<ChannelDataQueue> PageBridge::channelQueue(const std::string& webviewLabel) {
    auto entry = webview(webviewLabel);
    return entry ? entry->queue : std::make_shared<ChannelDataQueue>();
}

std::shared_ptr<ChannelSink> PageBridge::channelSink(const std::string& webviewLabel) {
    if (auto entry = webview(webviewLabel)) return entry->sink;
    return std::make_shared<WebviewChannelSink>(*this, webviewLabel, std::make_shared<ChannelDataQueue>());
}

void PageBridge::configureEngine(WebKitWebContext* context, WebKitUserContentManager* content,
                                 const std::string& label) {
    {
        auto entry = std::make_shared<Webview>();
        entry->label = label;
        entry->windowLabel = label;
        entry->sink = std::make_shared<WebviewChannelSink>(*this, label, entry->queue);
        std::lock_guard lock(webviewsMutex_);
        webviews_[label] = std::move(entry);
    }
    webkit_web_context_register_uri_scheme(context, "ipc", onSchemeRequest, this, nullptr);
    // An https page may only fetch the scheme when it counts as secure and
    // takes part in CORS.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "ipc");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ipc");

    g_signal_connect_data(
        content, "script-message-received::ipc",
        G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
            auto* tag = static_cast<WebviewTag*>(data);
            JSCValue* value = scriptMessageValue(result);
            GCharPtr text(value ? jsc_value_to_string(value) : nullptr);
            tag->bridge->handleFallbackMessage(tag->label, text ? text.get() : "");
        }),
        new WebviewTag{this, label}, freeWebviewTag, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(content, "ipc");
}

void PageBridge::attachWindow(MainWindow& window) {
    auto entry = webview(window.label());
    if (!entry) return;
    entry->view = window.webView();
    g_signal_connect_data(entry->view, "load-changed",
                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                              auto* tag = static_cast<WebviewTag*>(data);
                              if (event == WEBKIT_LOAD_COMMITTED) tag->bridge->onMainFrameCommitted(tag->label);
                          }),
                          new WebviewTag{this, window.label()}, freeWebviewTag, GConnectFlags(0));
    const std::string label = window.label();
    connectWindowEvents(*this, window, [this, label] {
        // The web view is going away with its window: its listeners and
        // waiting channel data go with it.
        listeners_.dropWebview(label);
        if (auto gone = webview(label)) gone->view = nullptr;
    });
    (void)emit("lumen://window-created", {{"label", label}});
    (void)emit("lumen://webview-created", {{"label", label}});
}

void PageBridge::onSchemeRequest(WebKitURISchemeRequest* request, void* data) {
    static_cast<PageBridge*>(data)->handleSchemeRequest(request);
}

void PageBridge::handleSchemeRequest(WebKitURISchemeRequest* request) {
    auto entry = webviewFor(webkit_uri_scheme_request_get_web_view(request));
    if (!entry) {
        finishSchemeRequest(request, webviewGoneReply());
        return;
    }
    auto parsed = parseIpcRequest(readSchemeRequest(request));
    if (auto* reply = std::get_if<HttpReply>(&parsed)) {
        finishSchemeRequest(request, std::move(*reply));
        return;
    }
    auto held = holdForMainThread(request);
    dispatch(std::move(std::get<InvokeRequest>(parsed)), entry->label, [held](InvokeResponse response) {
        // Answers given on the main thread (refusals, and commands that
        // finish there) go out at once; others are posted.
        if (onMainThread()) return finishSchemeRequest(held.get(), replyForResponse(std::move(response)));
        postToMain([held, reply = replyForResponse(std::move(response))]() mutable {
            finishSchemeRequest(held.get(), std::move(reply));
        });
    });
}

void PageBridge::handleFallbackMessage(const std::string& label, const std::string& text) {
    auto entry = webview(label);
    if (!entry || !entry->view) return;
    const char* uri = webkit_web_view_get_uri(entry->view);
    auto pageUrl = Url::parse(uri ? uri : "about:blank");
    auto request = parseFallbackMessage(text, pageUrl ? *pageUrl : Url());
    if (!request) {
        evaluate(label, "console.error(" + dumpJson(request.error()) + ")");
        return;
    }
    InvokeRequest answerTo;  // what the answer script needs, without the body
    answerTo.command = request->command;
    answerTo.callback = request->callback;
    answerTo.error = request->error;
    answerTo.customProtocolIpcBlocked = request->customProtocolIpcBlocked;
    auto queue = entry->queue;
    dispatch(std::move(*request), label, [this, label, queue, answerTo](InvokeResponse response) {
        evaluate(label, fallbackResponseScript(answerTo, response, *queue));
    });
}

void PageBridge::dispatch(InvokeRequest request, const std::string& label,
                          std::function<void(InvokeResponse)> deliver) {
    auto entry = webview(label);
    const std::string windowLabel = entry ? entry->windowLabel : label;
    DispatchDecision decision =
        decideDispatch(request, app_.invokeKey(), app_.context().permissions(), windowLabel, label);
    switch (decision.kind) {
        case DispatchDecision::Kind::Drop:
            g_printerr("%s\n", decision.diagnostic.c_str());
            return;
        case DispatchDecision::Kind::Reject:
            deliver(InvokeResponse::fail(decision.rejection));
            return;
        case DispatchDecision::Kind::Forward:
            break;
    }
    auto route = routeCommand(app_.services(), decision.name);
    if (!route) {
        deliver(InvokeResponse::fail(route.error()));
        return;
    }
    auto call = std::make_shared<Invocation>();
    call->command = decision.name.command;
    call->body = std::move(request.body);
    call->webviewLabel = label;
    call->windowLabel = windowLabel;
    call->headers = std::move(request.headers);
    call->grants = std::move(decision.grants);
    call->resolver = std::make_shared<OnceResolver>(std::move(deliver));
    call->channels = entry ? entry->sink : channelSink(label);
    if (route->command->runsOn == Service::RunsOn::MainThread) {
        route->command->handler(*call);
        return;
    }
    runOnWorker([route = std::move(*route), call] { route.command->handler(*call); });
}

void PageBridge::evaluate(const std::string& webviewLabel, std::string script) {
    postToMain([this, webviewLabel, script = std::move(script)] { evaluateNow(webviewLabel, script); });
}

void PageBridge::evaluateNow(const std::string& webviewLabel, const std::string& script) {
    auto entry = webview(webviewLabel);
    if (!entry || !entry->view) return;
    webkit_web_view_evaluate_javascript(entry->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

Status PageBridge::emit(const std::string& event, const nlohmann::json& payload,
                        const std::optional<EventAddressee>& target) {
    if (auto valid = checkEmittedEventName(event); !valid) return valid;
    const std::string payloadJson = dumpJson(payload);
    for (const std::string& label : listeners_.webviews()) {
        auto ids = listeners_.listenersFor(label, event, target);
        if (ids) evaluate(label, deliveryScript(event, payloadJson, *ids));
    }
    return {};
}

std::uint32_t PageBridge::listen(const std::string& webviewLabel, const std::string& event,
                                 const EventAddressee& target, std::uint32_t handler) {
    // Registering and recording in the page happen together on the main
    // thread, so they are ordered against the document check of
    // onMainFrameCommitted.
    const std::uint32_t id = listeners_.add(webviewLabel, event, target);
    evaluateNow(webviewLabel, listenScript(event, id, target, handler));
    return id;
}

// Dropping the previous document's listeners when a new document commits.
//
// The engine does not say which document sent a request, and a listen sent
// by the new document may in principle be reported before the commit. So the
// shell does not guess from arrival order; it asks the page. Every listen
// records its id in the page registry of the document it runs in (and only
// when that document owns the handler callback, so a late listen of the old
// document leaves nothing in the new one). At commit the shell notes the
// newest listener so far and evaluates a script listing the ids in the new
// document's registry. Evaluations run in the order they were made, and
// listen registers and evaluates in one step on the main thread, so every
// listener up to the mark has had its record written before the list is
// taken: one the page lists belongs to the new document and is kept, one it
// does not list belonged to a document that is gone and is dropped.
// Listeners registered after the mark are never touched. A newer commit
// before the answer arrives makes the answer stale; that commit runs its own
// check.
void PageBridge::onMainFrameCommitted(const std::string& label) {
    auto entry = webview(label);
    if (!entry || !entry->view) return;
    struct Check {
        PageBridge* bridge;
        std::string label;
        std::uint64_t generation;
        std::uint64_t mark;
    };
    auto* check = new Check{this, label, ++entry->generation, listeners_.mark()};
    const std::string script = pageListenerIdsScript();
    webkit_web_view_evaluate_javascript(
        entry->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Check> check(static_cast<Check*>(data));
            GError* error = nullptr;
            GObjectPtr<JSCValue> value(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
            GErrorPtr owned(error);
            if (!value) return;
            auto entry = check->bridge->webview(check->label);
            if (!entry || entry->generation != check->generation) return;
            GCharPtr text(jsc_value_to_string(value.get()));
            auto ids = nlohmann::json::parse(text ? text.get() : "", nullptr, false);
            if (!ids.is_array()) return;
            std::set<std::uint32_t> inPage;
            for (const auto& id : ids)
                if (id.is_number_unsigned()) inPage.insert(id.get<std::uint32_t>());
            check->bridge->listeners_.pruneUnconfirmed(check->label, check->mark, inPage);
        },
        check);
}

}  // namespace kivo
