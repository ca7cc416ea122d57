// A window without GTK for service tests: it records the seam calls a service
// makes, and its GTK object is already gone, like a window being destroyed.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/window.h"

namespace kivo::testing {

class FakeWindow final : public Window {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    GtkWidget* gtkWindow() const override { return nullptr; }
    WebKitWebView* webView() const override { return nullptr; }
    void addCloseRequestHandler(std::function<bool()> handler) override { closeRequests.add(std::move(handler)); }
    void setMenuBar(GtkWidget*) override { calls.push_back("setMenuBar"); }
    void show() override { calls.push_back("show"); }
    void unminimize() override { calls.push_back("unminimize"); }
    void setFocus() override { calls.push_back("setFocus"); }

    std::vector<std::string> calls;
    // What the window's title-bar close would ask.
    CloseRequestChain closeRequests;

private:
    std::string label_;
};

}  // namespace kivo::testing
