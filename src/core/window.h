// A top-level window with its web view, as services and the bridge see it.
// The application's main window implements it. Everything but label() is
// main-thread only.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kivo {

class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;
    virtual GtkWidget* gtkWindow() const = 0;
    virtual WebKitWebView* webView() const = 0;

    // Handlers asked, in the order they were added, before the window closes
    // on a close request. The first that returns true keeps it open and the
    // ones after it are not asked, so a handler that is asked knows every
    // handler before it let the close go ahead.
    virtual void addCloseRequestHandler(std::function<bool()> handler) = 0;

    virtual void show() = 0;  // with all children
    virtual void unminimize() = 0;
    virtual void setFocus() = 0;  // raise and give keyboard focus
};

}  // namespace kivo
