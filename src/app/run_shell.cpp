#include "app/run_shell.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fatal.h"
#include "core/gobject_ptr.h"
#include "app/local_assets.h"
#include "core/main_thread.h"
#include "core/startup_trace.h"
#include "app/main_window.h"
#include "app/new_window_webkit.h"
#include "app/services.h"
#include "update/http_client.h"
#include "app/setup.h"
#include "app/shell_app.h"
#include "app/tray.h"
#include "core/tray_indicator.h"
#include "app/web_sandbox.h"
#include "bridge/transport/page_bridge.h"
#include "integration/opener_service.h"
#include "integration/os_service.h"
#include "common/z85.h"

namespace kivo {

namespace {

std::vector<std::string> g_arguments;

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// Linux keeps at most 15 bytes of a thread name.
constexpr char kContextThreadName[] = "generated lumen";

std::string makeInvokeKey() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fatal(std::string("failed to read the random source for the invoke key: ") + std::strerror(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    auto key = z85Encode(bytes);
    if (!key) fatal("failed to encode the invoke key: " + key.error());
    return *key;
}

struct ContextJob {
    Result<std::unique_ptr<BuiltInContext>> result = makeError("context was not built");
};

void* buildContextThread(void* data) {
    pthread_setname_np(pthread_self(), kContextThreadName);
    static_cast<ContextJob*>(data)->result = BuiltInContext::build();
    return nullptr;
}

std::unique_ptr<BuiltInContext> buildContextOnOwnThread() {
    ContextJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int error = pthread_attr_setstacksize(&attributes, kContextThreadStack);
    pthread_t thread;
    if (error == 0) error = pthread_create(&thread, &attributes, buildContextThread, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_join(thread, nullptr);
    if (!job.result) fatal("error while running KIVO: " + job.result.error());
    return std::move(job.result).value();
}

GtkApplication* createEventLoop() {
    GMainContext* mainContext = g_main_context_default();
    if (!g_main_context_acquire(mainContext))
        fatal("Failed to initialize gtk backend!: Failed to acquire ownership of main context, already acquired by "
              "another thread");
    g_main_context_push_thread_default(mainContext);
    GError* error = nullptr;
    if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
        GErrorPtr owned(error);
        fatal(std::string("Failed to initialize gtk backend!: ") +
              (error && error->message && *error->message ? error->message : "cannot open display"));
    }
    GtkApplication* application = gtk_application_new(nullptr, G_APPLICATION_DEFAULT_FLAGS);
    if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
        GErrorPtr owned(error);
        fatal(std::string("Failed to initialize gtk backend!: ") + (error ? error->message : "registration failed"));
    }
    return application;
}

void createConfiguredTray(ShellApp& app) {
    const auto& tray = app.context().tray();
    if (!tray) return;
    if (auto loaded = loadIndicatorLibrary(); !loaded) fatal(loaded.error());
    traceStartup("indicator library loaded");
    TrayIconOptions options;
    options.id = tray->effectiveId();
    options.image = app.context().trayImage();
    options.tooltip = tray->tooltip;
    options.title = tray->title;
    options.menuOnLeftClick = tray->menuOnLeftClick;
    auto icon = TrayIcon::build(app, options);
    if (!icon) fatal("error while running KIVO: " + icon.error());
    app.addTrayIcon(std::move(*icon));
}

void runStartHooks(ShellApp& app) {
    std::string failure;
    app.services().forEachLocked([&](Service& service) {
        if (!failure.empty()) return;
        service.attach(app);
        if (auto started = service.start(app.context().serviceSection(service.name())); !started)
            failure = started.error();
        else if (service.name() == "single-instance")
            traceStartup("bus name owned");
    });
    if (!failure.empty()) fatal("error while running KIVO: " + failure);
}

// The engine's own start-up steps, for the start-up trace: the web process
// it launches for the window, the first bytes of the page (the load commits
// when its data starts to arrive) and the page's DOMContentLoaded, which only
// the page sees, so a script of the trace's own reports it. Only a traced
// start gets the script.
void traceEngineStartup(WebKitWebContext* context, WebKitUserContentManager* content) {
    if (!startupTrace().enabled()) return;
    g_signal_connect(context, "initialize-web-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { traceStartup("web process launched"); }), nullptr);
    g_signal_connect(content, "script-message-received::kivoStartupTrace",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                         traceStartup("DOMContentLoaded");
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "kivoStartupTrace");
    std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>> script(webkit_user_script_new(
        "document.addEventListener('DOMContentLoaded', () => "
        "window.webkit.messageHandlers.kivoStartupTrace.postMessage(''), {once: true});",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
}

void traceFirstByte(WebKitWebView* view) {
    if (!startupTrace().enabled() || !view) return;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event == WEBKIT_LOAD_COMMITTED) traceStartup("first byte of the page");
                     }),
                     nullptr);
}

std::vector<std::string> collectPageScripts(ShellApp& app) {
    std::vector<std::string> scripts;
    for (const auto& service : app.services().snapshot())
        if (auto script = service->pageScript(); !script.empty()) scripts.push_back(std::move(script));
    return scripts;
}

// Page scripts go into a web view's content manager in their order, for the
// top frame at document start, as the window's own are.
void addPageScripts(WebKitUserContentManager* content, const std::vector<std::string>& scripts,
                    const std::vector<std::string>& allowList) {
    std::vector<const char*> patterns;
    for (const auto& pattern : allowList) patterns.push_back(pattern.c_str());
    patterns.push_back(nullptr);
    for (const std::string& source : scripts) {
        std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>> script(
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, patterns.data(), nullptr));
        webkit_user_content_manager_add_script(content, script.get());
    }
}

// The page scripts of a window whose operating-system facts are still being
// looked up when it is created (lsb_release takes a few hundred milliseconds
// to start, longer than the rest of the start on a busy machine): the window
// and its page load start without them, and all of them are installed, in
// their order, before the first document can start: when the lookup ends.
// If the page's response comes first, its policy decision (which the engine
// has to have before it makes the document) is kept without holding the main
// thread, and handed back to the engine's own handlers once the scripts are
// in. So the page finds the scripts as it always did, and the connection to
// the host and the request overlap the lookup instead of waiting for it.
class PendingPageScripts {
public:
    PendingPageScripts(WebKitWebView* view, std::function<std::vector<std::string>()> assemble,
                       std::vector<std::string> allowList, std::shared_future<std::string> lookup)
        : view_(view), assemble_(std::move(assemble)), allowList_(std::move(allowList)), lookup_(std::move(lookup)) {}

    // Main thread.
    static void attach(WebKitWebView* view, std::shared_ptr<PendingPageScripts> pending) {
        waiting().push_back(pending);
        using Held = std::shared_ptr<PendingPageScripts>;
        g_signal_connect_data(view, "decide-policy", G_CALLBACK(onDecidePolicy), new Held(std::move(pending)),
                              [](gpointer data, GClosure*) { delete static_cast<Held*>(data); }, GConnectFlags(0));
    }

    // Main thread, once the lookup has ended: what still waits is installed.
    static void lookupEnded() {
        std::vector<std::weak_ptr<PendingPageScripts>> all;
        all.swap(waiting());
        for (const auto& weak : all)
            if (auto held = weak.lock()) held->install();
    }

private:
    static std::vector<std::weak_ptr<PendingPageScripts>>& waiting() {
        static std::vector<std::weak_ptr<PendingPageScripts>> windows;
        return windows;
    }

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
        auto& self = **static_cast<std::shared_ptr<PendingPageScripts>*>(data);
        if (self.installed_ || type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE ||
            !webkit_response_policy_decision_is_main_frame_main_resource(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
            return FALSE;
        if (self.lookup_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            self.install();
            return FALSE;  // the decision itself is the engine's, as ever
        }
        self.heldResponses_.emplace_back(WEBKIT_POLICY_DECISION(g_object_ref(decision)));
        traceStartup("page response waits for its scripts");
        return TRUE;
    }

    void install() {
        if (installed_) return;
        installed_ = true;
        addPageScripts(webkit_web_view_get_user_content_manager(view_), assemble_(), allowList_);
        traceStartup("page scripts assembled");
        // Asked again, now that this handler lets them pass: the engine's
        // own handlers decide, as they would have without the wait.
        std::vector<GObjectPtr<WebKitPolicyDecision>> held;
        held.swap(heldResponses_);
        for (const auto& decision : held) {
            gboolean handled = FALSE;
            g_signal_emit_by_name(view_, "decide-policy", decision.get(), WEBKIT_POLICY_DECISION_TYPE_RESPONSE,
                                  &handled);
            if (!handled) webkit_policy_decision_use(decision.get());
        }
    }

    WebKitWebView* view_;  // outlives this: it owns the signal that owns this
    std::function<std::vector<std::string>()> assemble_;
    std::vector<std::string> allowList_;
    std::shared_future<std::string> lookup_;
    std::vector<GObjectPtr<WebKitPolicyDecision>> heldResponses_;
    bool installed_ = false;
};

void createConfiguredWindows(ShellApp& app, GtkApplication* gtkApp, const std::shared_future<std::string>& osVersion) {
    const bool scriptsReady = osVersion.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    for (const WindowSettings& settings : app.context().windows()) {
        if (!settings.create) continue;
        WebviewSetup setup;
        setup.dataDirectory = prepareWebviewDataDirectory(app.context().identity().identifier);
        auto assemble = [&app, &settings] { return app.bridge().pageScriptsFor(settings, collectPageScripts(app)); };
        if (scriptsReady) {
            setup.pageScripts = assemble();
            traceStartup("page scripts assembled");
        }
        setup.pageScriptAllowList = app.bridge().scriptAllowList();
        setup.ownOrigins = app.context().permissions().pageOrigins();
        const std::vector<std::string> allowList = setup.pageScriptAllowList;
        const BuiltInContext* builtIn = &app.context();
        setup.configureEngine = [builtIn, &app, label = settings.label](WebKitWebContext* context,
                                                                        WebKitUserContentManager* content) {
            traceStartup("web context created");
            registerLocalAssetScheme(context, *builtIn);
            app.bridge().configureEngine(context, content, label);
            traceEngineStartup(context, content);
        };
        auto window = MainWindow::create(app, gtkApp, settings, std::move(setup));
        if (!window->gtkWindow()) fatal("Failed to setup app: failed to create window " + settings.label);
        traceStartup("window created");
        traceFirstByte(window->webView());
        // The load has only been asked for: nothing of the page has reached
        // the engine before this returns to the loop.
        if (!scriptsReady)
            PendingPageScripts::attach(window->webView(), std::make_shared<PendingPageScripts>(
                                                              window->webView(), assemble, allowList, osVersion));
        app.addWindow(window);
        app.bridge().attachWindow(*window);
        for (const auto& service : app.services().snapshot()) {
            service->onWindowCreated(settings.label);
            service->onWebviewCreated(settings.label);
        }
        if (auto opener = app.serviceAs<OpenerService>("opener")) {
            std::weak_ptr<OpenerService> weak = opener;
            routeNewWindowRequests(window->webView(), [weak](const std::string& url) {
                if (auto held = weak.lock()) held->openNewWindowRequest(url);
            });
        }
        window->showIfConfigured();
    }
}

std::shared_future<std::string> startOsVersion() {
#ifdef KIVO_BENCH_SKIP_OS_VERSION_LOOKUP
    // Benchmark baseline: what start-up costs without the lookup at all.
    std::promise<std::string> skipped;
    skipped.set_value("Unknown");
    return skipped.get_future().share();
#else
    return startOsVersionLookup({}, [] { postToMain(PendingPageScripts::lookupEnded); });
#endif
}

}  // namespace

void setProcessArguments(int argc, char** argv) { g_arguments.assign(argv, argv + argc); }

void runShell() {
    traceStartup("main entered");
    // Before any other thread exists: the HTTP client's process-wide
    // settings include environment variables, which are unsafe to change
    // while another thread may read the environment.
    prepareHttpClientProcessState();
    // Also here, for the same reason: it changes the environment.
    prepareWebProcessSandbox(KIVO_APP_ID);
    // Then: lsb_release is slow to start, and its answer is needed
    // only when the first page's scripts are assembled.
    std::shared_future<std::string> osVersion = startOsVersion();
    // The tray library is loaded, with the libraries it brings, while the
    // context is built and GTK starts; the configured tray entry waits for
    // it where it always did, and a library that does not load fails there.
    std::thread indicatorLibrary([] { (void)loadIndicatorLibrary(); });
    const std::string invokeKey = makeInvokeKey();

    std::unique_ptr<BuiltInContext> context = buildContextOnOwnThread();
    traceStartup("context built");

    GtkApplication* gtkApp = createEventLoop();
    traceStartup("event loop created");

    ServiceList services;
    ShellApp app(*context, services, g_arguments, invokeKey);
    registerServices(services, app, osVersion);
    traceStartup("services registered");
    indicatorLibrary.join();
    createConfiguredTray(app);
    traceStartup("configured tray built");
    runStartHooks(app);
    traceStartup("start-up hooks run");

    GMainLoop* loop = g_main_loop_new(g_main_context_default(), FALSE);
    app.attachLoop(loop);
    postToMain([&app, gtkApp, osVersion] {
        traceStartup("loop running");
        createConfiguredWindows(app, gtkApp, osVersion);
        if (auto setup = runSetupStep(app); !setup)
            fatal("Failed to setup app: error encountered during setup hook: " + setup.error());
        app.deliverEvent({AppEventKind::Ready, std::nullopt});
    });
    g_main_loop_run(loop);

    app.deliverEvent({AppEventKind::Exit, std::nullopt});
    app.dropWindowsAndTrays();
    const std::optional<int> code = app.exitCode();
    if (app.restartRequested()) {
        app.startAgain();
        std::exit(0);
    }
    std::exit(code.value_or(0));
}

}  // namespace kivo
