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

    // Asked before the window closes on a close request; returning true keeps
    // it open.
    virtual void setCloseRequestHandler(std::function<bool()> handler) = 0;

    virtual void show() = 0;  // with all children
    virtual void unminimize() = 0;
    virtual void setFocus() = 0;  // raise and give keyboard focus
};

}  // namespace kivo
