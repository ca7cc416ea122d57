// The one window, label "main": a GTK window holding a WebKit web view that
// loads the hosted web application. Main thread only, apart from label().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/built_in_context.h"
#include "bridge/trust/page_origins.h"
#include "core/gobject_ptr.h"
#include "core/window.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace kivo {

class ShellApp;

// What the window needs from the rest of the shell when it is built.
struct WebviewSetup {
    std::string dataDirectory;  // persistent website data and the cookie file
    std::vector<std::string> pageScripts;  // injected at document start, top frame, in order
    // The engine's URL patterns of the documents that get the page scripts.
    std::vector<std::string> pageScriptAllowList;
    // Registers the shell's custom URI schemes and message handlers.
    std::function<void(WebKitWebContext*, WebKitUserContentManager*)> configureEngine;
    // The origins whose top-level documents are the application's own; any
    // other is shown under a bar that names it (foreignDocumentOrigin).
    std::vector<PageOrigin> ownOrigins;
};

class MainWindow final : public Window, public std::enable_shared_from_this<MainWindow> {
public:
    static std::shared_ptr<MainWindow> create(ShellApp& app, GtkApplication* gtkApp, const WindowSettings& settings,
                                              WebviewSetup setup);
    ~MainWindow() override;

    const std::string& label() const override { return label_; }
    GtkWidget* gtkWindow() const override { return window_; }
    WebKitWebView* webView() const override { return webView_; }

    void addCloseRequestHandler(std::function<bool()> handler) override {
        closeRequests_.add(std::move(handler));
    }

    void setMenuBar(GtkWidget* menuBar) override;
    void show() override;
    void unminimize() override;
    void setFocus() override;
    void destroy();
    // Shows the window when its settings say so. Called once the services
    // have seen it, so that a restored geometry is its first on screen.
    void showIfConfigured();

private:
    MainWindow(ShellApp& app, std::string label) : app_(app), label_(std::move(label)) {}
    void build(GtkApplication* gtkApp, const WindowSettings& settings, WebviewSetup setup);

    static int onDeleteEvent(GtkWidget*, void* event, void* self);
    static void onDestroy(GtkWidget*, void* self);

    // The bar above the web view that names a top-level document of another
    // origin and offers the way back to the application's own page.
    void buildForeignDocumentBar(const std::string& product);
    void showForeignOrigin(const std::optional<std::string>& origin);
    static void onLoadChanged(WebKitWebView*, int event, void* self);
    static void onBackToApplication(GtkWidget*, int response, void* self);

    ShellApp& app_;
    std::string label_;
    GtkWidget* window_ = nullptr;
    WebKitWebView* webView_ = nullptr;
    GtkWidget* box_ = nullptr;  // the menu bar, if any, above the web view
    GtkWidget* foreignBar_ = nullptr;  // between the menu bar and the web view
    GtkWidget* foreignOrigin_ = nullptr;  // the bar's label naming the origin
    std::vector<PageOrigin> ownOrigins_;
    std::string homeUrl_;
    GObjectPtr<GtkWidget> menuBar_;
    CloseRequestChain closeRequests_;
    bool showOnCreation_ = false;
};

// The web view's data directory: the user's data directory joined with the
// identifier, created when missing and readable by the user alone.
std::string prepareWebviewDataDirectory(const std::string& identifier);

// The next window brought forward (MainWindow::setFocus) uses `token`, the
// activation token a launcher gave a later launch of the program: on
// Wayland a window may take focus only with one. Elsewhere nothing changes.
// Main thread only.
void useActivationTokenForNextFocus(const std::string& token);

}  // namespace kivo
