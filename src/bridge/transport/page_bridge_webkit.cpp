#include "bridge/transport/page_bridge.h"

#include <glib.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "bridge/transport/answer_stream.h"
#include "bridge/transport/call_order.h"
#include "bridge/trust/dispatch.h"
#include "bridge/trust/documents.h"
#include "bridge/transport/fallback_message.h"
#include "bridge/transport/ipc_request.h"
#include "bridge/scripts/page_scripts.h"
#include "bridge/events/window_events.h"
#include "core/gobject_ptr.h"
#include "core/main_thread.h"
#include "core/service_list.h"
#include "core/work_queue.h"
#include "core/window.h"

namespace kivo {

namespace {

// The worker pool of the services' commands (RunsOn::WorkerPool) and of the
// parsing of large call bodies. Why 16 workers: most of its work waits
// rather than computes (an update download for minutes, a bus call to a file
// manager or notification server that is not there for its 25 s timeout, a
// password dialog of an install), so it needs more workers than the machine
// has cores, or a few slow calls would hold up every quick one; and a page
// that floods the bridge must not get a thread per call. Sixteen lets a
// download, an install and a dozen stuck bus calls run at once with workers
// to spare, for at most 16 threads of stack. It is a judgement, not a
// measurement: no page we serve comes near it.
//
// When all 16 are busy, a page sees its calls take longer, nothing else:
// the calls wait in the pool's line, which has no bound (a call is never
// dropped, as the page's promise would never settle), and run in the order
// they came as workers come free; the per-web-view call order holds.
// Commands that run on the main thread, events and channel messages are not
// held up. The line empties as the process ends: calls still waiting then
// are dropped and running ones are not waited for.
//
// It is a queue of its own, not the one that starts links (opener_service):
// a burst of launches must not hold up page calls, nor a long download the
// launches. The signature check that runs beside a download keeps a thread
// of its own too (updater_service): the download's worker waits for it, so
// it could not wait in this line behind other calls, and there is at most
// one per running download, so the pool's bound holds for them as well.
constexpr std::size_t kMaxWorkerThreads = 16;

// What the engine and the page scripts send on a call: the bridge's four,
// Origin, Referer, Accept, User-Agent and a few more.
constexpr std::size_t kUsualRequestHeaders = 12;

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

// Method, path and headers; the body is read only once the call has passed
// the key and permission checks.
IpcHttpRequest readSchemeHead(WebKitURISchemeRequest* request) {
    IpcHttpRequest http;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    http.method = method ? method : "GET";
    const char* path = webkit_uri_scheme_request_get_path(request);
    http.path = path ? path : "";
    if (const char* uri = webkit_uri_scheme_request_get_uri(request)) {
        std::string_view text(uri);
        text = text.substr(0, text.find('#'));
        if (auto mark = text.find('?'); mark != std::string_view::npos) http.query = std::string(text.substr(mark + 1));
    }
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        http.headers.reserve(kUsualRequestHeaders);
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer out) {
                static_cast<decltype(http.headers)*>(out)->emplace_back(name, value);
            },
            &http.headers);
    }
    return http;
}

// How far reading a request body got.
enum class BodyRead { Complete, Paused, TooLarge };

// Appends what `stream` holds to `body` until it ends, until `body` holds
// `pause` bytes or more (the rest is read later, elsewhere), or until it
// holds more than `limit`. The engine hands the body over as a stream over
// the request's data, so reading never waits on anything; it only copies.
BodyRead readBody(GInputStream* stream, std::string& body, std::size_t pause, std::size_t limit) {
    if (!stream) return BodyRead::Complete;
    char buffer[64 * 1024];
    while (body.size() < pause) {
        const gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) return BodyRead::Complete;
        if (body.size() + static_cast<std::size_t>(n) > limit) return BodyRead::TooLarge;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    return BodyRead::Paused;
}

// A refused call gets no answer the page could read: the request fails as if
// the network had, and the engine lets go of it and its body at once.
void refuseSchemeRequest(WebKitURISchemeRequest* request) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "refused"));
    webkit_uri_scheme_request_finish_error(request, error.get());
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
    std::shared_ptr<ChannelDataQueue> queue = std::make_shared<ChannelDataQueue>();
    // Main thread only:
    WebKitWebView* view = nullptr;
    DocumentTracker documents;
    Url committedUrl;  // of the document committed last; what fallback calls are checked against
    std::optional<PageOrigin> committedOrigin;  // its origin, when the bridge serves it
    std::optional<std::uint64_t> syncedChanges;
    // The channel sink of the document that called last: a page makes call
    // after call from one document.
    std::shared_ptr<ChannelSink> lastSink;
    std::string lastSinkDocument;
    // Calls are answered in the order they came, large bodies or not.
    CallOrder order;
};

namespace {

// Channel messages for one document of one web view.
class DocumentChannelSink : public ChannelSink {
public:
    DocumentChannelSink(PageBridge& bridge, std::string label, std::string document,
                        std::shared_ptr<ChannelDataQueue> queue)
        : bridge_(bridge), label_(std::move(label)), document_(std::move(document)), queue_(std::move(queue)) {}

    void sendChannelMessage(std::uint32_t channelId, std::optional<std::uint32_t> index, ChannelData data) override {
        bridge_.evaluateFor(label_, document_, channelMessageScript(*queue_, document_, channelId, index, std::move(data)));
    }

private:
    PageBridge& bridge_;
    std::string label_;
    std::string document_;
    std::shared_ptr<ChannelDataQueue> queue_;
};

}  // namespace

PageBridge::PageBridge(Setup setup)
    : setup_(setup),
      origins_(setup.permissions.pageOrigins()),
      pool_(std::make_unique<WorkQueue>(WorkQueue::Options{"bridge calls", kMaxWorkerThreads, std::nullopt,
                                                           WorkQueue::AtEnd::DropWaiting, std::chrono::seconds(15),
                                                           {}})) {}

PageBridge::~PageBridge() = default;

void PageBridge::runOnWorker(std::function<void()> task) { (void)pool_->post(std::move(task)); }

std::vector<std::string> PageBridge::pageScriptsFor(const WindowSettings& window,
                                                    const std::vector<std::string>& serviceScripts) const {
    PageScriptOptions options;
    options.invokeKey = setup_.invokeKey;
    options.windowLabel = window.label;
    options.webviewLabel = window.label;
    options.freezePrototype = setup_.freezePrototype;
    options.zoomHotkeys = window.zoomHotkeysEnabled;
    options.origins = origins_;
    return pageScripts(options, serviceScripts);
}

std::vector<std::string> PageBridge::scriptAllowList() const {
    std::vector<std::string> patterns;
    for (const auto& origin : origins_) {
        std::string pattern = origin.allowListPattern();
        if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) patterns.push_back(pattern);
    }
    return patterns;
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

void PageBridge::configureEngine(WebKitWebContext* context, WebKitUserContentManager* content,
                                 const std::string& label) {
    requireMainThread("PageBridge::configureEngine");
    {
        auto entry = std::make_shared<Webview>();
        entry->label = label;
        entry->windowLabel = label;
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

void PageBridge::attachWindow(Window& window) {
    requireMainThread("PageBridge::attachWindow");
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

// The order matters for what a refused caller can cost: the head is checked
// (key, then the permission table for the request's origin) before the body
// is read, so a wrong key or a foreign frame never makes the shell read or
// parse megabytes. Every answer goes out in the order the calls came
// (entry->order), including those of calls whose large body is parsed on a
// worker meanwhile.
void PageBridge::handleSchemeRequest(WebKitURISchemeRequest* request) {
    auto entry = webviewFor(webkit_uri_scheme_request_get_web_view(request));
    if (!entry) {
        finishSchemeRequest(request, webviewGoneReply());
        return;
    }
    auto held = holdForMainThread(request);
    auto answer = [held](HttpReply reply) {
        return [held, reply = std::move(reply)]() mutable { finishSchemeRequest(held.get(), std::move(reply)); };
    };
    auto head = parseIpcHead(readSchemeHead(request));
    if (auto* reply = std::get_if<HttpReply>(&head)) return entry->order.run(answer(std::move(*reply)));
    auto call = std::make_shared<IpcCall>(std::move(std::get<IpcCall>(head)));
    auto decision = std::make_shared<DispatchDecision>(decide(call->request, *entry));
    if (decision->kind == DispatchDecision::Kind::Drop) {
        reportWrongKey(decision->diagnostic);
        refuseSchemeRequest(request);
        return;
    }
    if (decision->kind == DispatchDecision::Kind::Reject)
        return entry->order.run(answer(replyForResponse(InvokeResponse::fail(decision->rejection))));
    auto origin = pageOriginOf(call->request.pageUrl);
    if (!admit(*entry, call->request, origin ? origin->key() : std::string()))
        return entry->order.run([held] { refuseSchemeRequest(held.get()); });
    // The first MiB is read here; a body that goes on is read and parsed on
    // a worker, since copying tens of MiB holds the main thread too.
    auto stream = std::shared_ptr<GInputStream>();
    if (GObjectPtr<GInputStream> given(webkit_uri_scheme_request_get_http_body(request)); given)
        stream = holdForMainThread(given.get());
    auto body = std::make_shared<std::string>();
    const BodyRead read = readBody(stream.get(), *body, smallestBodyParsedOffMain(), kMaxRequestBodyBytes);
    if (read == BodyRead::TooLarge) return entry->order.run(answer(bodyTooLargeReply()));

    // Runs on the main thread once the body is parsed and the calls before
    // this one have gone on.
    auto dispatch = [this, entry, held, call, decision, answer](std::optional<HttpReply> failed) {
        if (failed) return answer(std::move(*failed))();
        forward(std::move(call->request), std::move(*decision), *entry, [held](InvokeResponse response) {
            // Answers given on the main thread (commands that finish there) go
            // out at once; others are posted. The answer is the response to the
            // asking document's own request, so it cannot reach another one.
            if (onMainThread()) return finishSchemeRequest(held.get(), replyForResponse(std::move(response)));
            postToMain([held, reply = replyForResponse(std::move(response))]() mutable {
                finishSchemeRequest(held.get(), std::move(reply));
            });
        });
    };
    if (read == BodyRead::Complete && body->size() < smallestBodyParsedOffMain()) {
        auto failed = parseIpcBody(*call, std::move(*body));
        return entry->order.run([dispatch, failed = std::move(failed)]() mutable { dispatch(std::move(failed)); });
    }
    auto place = entry->order.hold();
    runOnWorker([entry, place, call, dispatch, stream, body, read] {
        auto failed = std::make_shared<std::optional<HttpReply>>();
        if (read == BodyRead::Paused &&
            readBody(stream.get(), *body, kMaxRequestBodyBytes + 1, kMaxRequestBodyBytes) == BodyRead::TooLarge) {
            *failed = bodyTooLargeReply();
        } else {
            *failed = parseIpcBody(*call, std::move(*body));
        }
        // The body's text is gone; the arguments parsed from it stay with the call.
        returnFreedMemorySoon();
        postToMain([entry, place, dispatch, failed] {
            entry->order.fill(place, [dispatch, failed] { dispatch(std::move(*failed)); });
        });
    });
}

void PageBridge::handleFallbackMessage(const std::string& label, std::string text) {
    auto entry = webview(label);
    if (!entry || !entry->view) return;
    // With no document of a served origin in the view, nothing that holds
    // the key can have sent this (it is a frame, or a page on its way out).
    if (!entry->documents.servesBridge()) return;
    if (text.size() > kMaxRequestBodyBytes) {
        evaluateInServedDocument(label, "console.error(" + dumpJson(bodyTooLargeReply().body) + ")");
        return;
    }
    // A large message is parsed on a worker, and this one and the calls
    // after it go on in the order they came once it is.
    auto go = [this, label, entry](Result<InvokeRequest> request) {
        if (!entry->view) return;
        if (!request) {
            evaluateInServedDocument(label, "console.error(" + dumpJson(request.error()) + ")");
            return;
        }
        DispatchDecision decision = decide(*request, *entry);
        if (decision.kind == DispatchDecision::Kind::Drop) {
            reportWrongKey(decision.diagnostic);
            return;
        }
        // The message handler does not say which frame posted; a message without
        // the committed document's token is treated as coming from elsewhere.
        if (!admit(*entry, *request, std::nullopt)) return;
        InvokeRequest answerTo;  // what the answer script needs, without the body
        answerTo.command = request->command;
        answerTo.callback = request->callback;
        answerTo.error = request->error;
        answerTo.document = request->document;
        answerTo.customProtocolIpcBlocked = request->customProtocolIpcBlocked;
        auto deliver = [this, label, queue = entry->queue, answerTo](InvokeResponse response) {
            evaluateFor(label, answerTo.document, fallbackResponseScript(answerTo, response, *queue));
        };
        if (decision.kind == DispatchDecision::Kind::Reject) {
            deliver(InvokeResponse::fail(decision.rejection));
            return;
        }
        forward(std::move(*request), std::move(decision), *entry, std::move(deliver));
    };
    if (text.size() < smallestBodyParsedOffMain()) {
        auto request = std::make_shared<Result<InvokeRequest>>(parseFallbackMessage(text, entry->committedUrl));
        return entry->order.run([go, request] { go(std::move(*request)); });
    }
    auto place = entry->order.hold();
    runOnWorker([entry, place, go, text = std::make_shared<std::string>(std::move(text)), url = entry->committedUrl] {
        auto request = std::make_shared<Result<InvokeRequest>>(parseFallbackMessage(*text, url));
        text->clear();
        text->shrink_to_fit();
        returnFreedMemorySoon();
        postToMain([entry, place, go, request] {
            entry->order.fill(place, [go, request] { go(std::move(*request)); });
        });
    });
}

DispatchDecision PageBridge::decide(const InvokeRequest& request, const Webview& entry) const {
    return decideDispatch(request, setup_.invokeKey, setup_.permissions, entry.windowLabel, entry.label);
}

bool PageBridge::admit(Webview& entry, const InvokeRequest& request, const std::optional<std::string>& origin) {
    const bool admitted = entry.documents.admit(request.document, origin) == DocumentTracker::Admission::Admitted;
    syncDocuments(entry);
    return admitted;
}

void PageBridge::forward(InvokeRequest request, DispatchDecision decision, Webview& entry,
                         std::function<void(InvokeResponse)> deliver) {
    auto route = routeCommand(setup_.services, decision.name);
    if (!route) {
        deliver(InvokeResponse::fail(route.error()));
        return;
    }
    auto call = std::make_shared<Invocation>();
    call->command = decision.name.command;
    call->body = std::move(request.body);
    call->webviewLabel = entry.label;
    call->windowLabel = entry.windowLabel;
    call->document = request.document;
    call->headers = std::move(request.headers);
    for (const ResolvedGrant* grant : decision.grants)
        if (grant->scopeId) call->scopeIds.push_back(*grant->scopeId);
    call->scopes = &setup_.permissions;
    call->resolver = std::make_shared<OnceResolver>(std::move(deliver));
    if (!entry.lastSink || entry.lastSinkDocument != request.document) {
        entry.lastSink = std::make_shared<DocumentChannelSink>(*this, entry.label, request.document, entry.queue);
        entry.lastSinkDocument = request.document;
    }
    call->channels = entry.lastSink;
    if (route->command->runsOn == Service::RunsOn::MainThread) {
        route->command->handler(*call);
        return;
    }
    runOnWorker([route = std::move(*route), call] { route.command->handler(*call); });
}

void PageBridge::reportWrongKey(const std::string& line) {
    auto pass = wrongKeyLines_.take(RateLimit::Clock::now());
    if (!pass) return;
    if (pass->suppressed)
        g_printerr("(%zu more invoke key mismatches were not written)\n", pass->suppressed);
    g_printerr("%s\n", line.c_str());
}

void PageBridge::evaluateFor(const std::string& webviewLabel, const std::string& document, std::string script) {
    postToMain([this, webviewLabel, document, script = std::move(script)] {
        if (auto entry = webview(webviewLabel)) evaluateNowFor(*entry, document, script);
    });
}

void PageBridge::evaluateNowFor(const Webview& entry, const std::string& document, const std::string& script) {
    requireMainThread("PageBridge::evaluateNowFor");
    if (!entry.view || !entry.committedOrigin || !entry.documents.isLive(document)) return;
    const std::string guarded = scriptForDocument(*entry.committedOrigin, document, script);
    webkit_web_view_evaluate_javascript(entry.view, guarded.data(), static_cast<gssize>(guarded.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void PageBridge::evaluateInServedDocument(const std::string& webviewLabel, const std::string& script) {
    postToMain([this, webviewLabel, script] {
        auto entry = webview(webviewLabel);
        if (!entry || !entry->view || !entry->documents.servesBridge()) return;
        const std::string guarded = guardedForOrigins(origins_, script);
        webkit_web_view_evaluate_javascript(entry->view, guarded.data(), static_cast<gssize>(guarded.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

Status PageBridge::emit(const std::string& event, const nlohmann::json& payload,
                        const std::optional<EventAddressee>& target) {
    if (auto valid = checkEmittedEventName(event); !valid) return valid;
    const std::string payloadJson = dumpJson(payload);
    for (const std::string& label : listeners_.webviews())
        for (auto& heard : listeners_.listenersFor(label, event, target))
            evaluateFor(label, heard.document, deliveryScript(event, payloadJson, heard.ids));
    return {};
}

std::uint32_t PageBridge::listen(const std::string& webviewLabel, const std::string& document,
                                 const std::string& event, const EventAddressee& target, std::uint32_t handler) {
    requireMainThread("PageBridge::listen");
    const std::uint32_t id = listeners_.add(webviewLabel, document, event, target);
    if (auto entry = webview(webviewLabel)) evaluateNowFor(*entry, document, listenScript(event, id, target, handler));
    return id;
}

// A new main-frame document: nothing is evaluated for the previous one from
// now on. Which document it is becomes known from the token the page holds:
// a fresh one, or the token of a document the page cache brings back, whose
// listeners then hear again.
void PageBridge::onMainFrameCommitted(const std::string& label) {
    auto entry = webview(label);
    if (!entry || !entry->view) return;
    const char* uri = webkit_web_view_get_uri(entry->view);
    auto url = Url::parse(uri ? uri : "about:blank");
    entry->committedUrl = url ? *url : Url();
    auto origin = url ? pageOriginOf(*url) : std::nullopt;
    const bool serves = origin && std::find(origins_.begin(), origins_.end(), *origin) != origins_.end();
    entry->committedOrigin = serves ? origin : std::nullopt;
    const std::uint64_t generation = entry->documents.committed(origin ? origin->key() : std::string(), serves);
    syncDocuments(*entry);
    if (!serves) return;

    struct Query {
        PageBridge* bridge;
        std::string label;
        std::uint64_t generation;
    };
    const std::string script = documentTokenQuery();
    webkit_web_view_evaluate_javascript(
        entry->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Query> query(static_cast<Query*>(data));
            GError* error = nullptr;
            GObjectPtr<JSCValue> value(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
            GErrorPtr owned(error);
            std::optional<std::string> token;
            if (value && jsc_value_is_string(value.get())) {
                GCharPtr text(jsc_value_to_string(value.get()));
                if (text) token = text.get();
            }
            query->bridge->onDocumentIdentified(query->label, query->generation, token);
        },
        new Query{this, label, generation});
}

void PageBridge::onDocumentIdentified(const std::string& label, std::uint64_t generation,
                                      const std::optional<std::string>& token) {
    auto entry = webview(label);
    if (!entry) return;
    entry->documents.identified(generation, token);
    syncDocuments(*entry);
}

// Hands the tracker's view of the documents to the listener registry, and
// lets go of what documents that are gone for good left behind.
void PageBridge::syncDocuments(Webview& entry) {
    if (entry.syncedChanges == entry.documents.changes()) return;
    entry.syncedChanges = entry.documents.changes();
    for (const std::string& gone : entry.documents.takeForgotten()) {
        listeners_.dropDocument(entry.label, gone);
        entry.queue->dropOwner(gone);
    }
    listeners_.setLiveDocuments(entry.label, entry.documents.liveDocuments());
}

}  // namespace kivo
