// A top-level window with its web view, as services and the bridge see it.
// The application's main window implements it. Everything but label() is
// main-thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kivo {

// The handlers a close request goes through, in the order they were added.
// The first that returns true keeps the window open and the ones after it are
// not asked, so a handler that is asked knows every handler before it let the
// close go ahead.
class CloseRequestChain {
public:
    void add(std::function<bool()> handler) { handlers_.push_back(std::move(handler)); }

    // True when a handler keeps the window open. A handler may add another
    // while it runs; the ones present when the request came are asked.
    bool keepsOpen() const {
        const auto handlers = handlers_;
        for (const auto& handler : handlers)
            if (handler && handler()) return true;
        return false;
    }

private:
    std::vector<std::function<bool()>> handlers_;
};

class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;
    virtual GtkWidget* gtkWindow() const = 0;
    virtual WebKitWebView* webView() const = 0;

    // Adds a handler to the window's close-request chain (above).
    virtual void addCloseRequestHandler(std::function<bool()> handler) = 0;

    // Puts `menuBar` above the web view, replacing the one there; null
    // removes it. The window keeps a reference.
    virtual void setMenuBar(GtkWidget* menuBar) = 0;

    virtual void show() = 0;  // with all children
    virtual void unminimize() = 0;
    virtual void setFocus() = 0;  // raise and give keyboard focus
};

}  // namespace kivo
