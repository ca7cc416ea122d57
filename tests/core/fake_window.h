// Windows without GTK for service tests.
//
// FakeWindowControls is a window as plain fields: reads give them, toggles
// change them and are logged in order, any one of them can be made to fail,
// and a window that is gone answers "window not found" (show, unminimize and
// focus then do nothing), as the GTK controls do.
//
// FakeWindow records the calls a service makes on the Window seam; its GTK
// object is already gone, like a window being destroyed. Its `controls` are
// what fakeWindowControls() hands a service for it:
//
//   auto window = std::make_shared<FakeWindow>("main");
//   WindowService service(badge, fakeWindowControls());
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/window.h"
#include "core/window_controls.h"

namespace kivo::testing {

class FakeWindowControls final : public WindowControls {
public:
    bool present = true;
    PixelSize size{1280, 800};
    PixelPoint position{320, 140};
    // False as on Wayland, where the window system gives no place.
    bool positionKnown = true;
    PixelPoint innerPlace{321, 170};
    PixelSize frameSize{1282, 831};
    int scale = 1;
    bool maximized = false;
    bool minimized = false;
    bool visible = false;
    bool decorated = true;
    bool fullscreen = false;
    bool focused = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool enabled = true;
    bool alwaysOnTop = false;
    std::string titleText = "KIVO";
    std::string themeText = "light";
    // Work areas, the primary one first.
    std::vector<MonitorArea> screens{{0, 0, 1920, 1080}};
    MonitorList displays;
    std::optional<MonitorInfo> current;
    std::pair<double, double> cursor{0, 0};

    std::vector<std::string> log;
    // Operation or read name -> the error it gives.
    std::map<std::string, std::string> failing;
    std::vector<std::function<void(const GeometryChange&)>> geometryFollowers;
    std::vector<std::function<void(const std::string&)>> themeFollowers;

    // The desktop's theme settings changed (to `themeText`).
    void themeSettingsChanged() const {
        for (const auto& follower : themeFollowers) follower(themeText);
    }

    bool exists() const override { return present; }
    Result<int> scaleFactor() const override { return read("scaleFactor", scale); }
    Result<PixelSize> innerSize() const override { return read("innerSize", size); }
    Result<PixelPoint> innerPosition() const override { return read("innerPosition", innerPlace); }
    Result<std::optional<PixelPoint>> outerPosition() const override {
        return read("outerPosition", positionKnown ? std::optional(position) : std::nullopt);
    }
    Result<PixelSize> outerSize() const override { return read("outerSize", frameSize); }
    Result<bool> isMaximized() const override { return read("isMaximized", maximized); }
    Result<bool> isMinimized() const override { return read("isMinimized", minimized); }
    Result<bool> isFullscreen() const override { return read("isFullscreen", fullscreen); }
    Result<bool> isVisible() const override { return read("isVisible", visible); }
    Result<bool> isDecorated() const override { return read("isDecorated", decorated); }
    Result<bool> isFocused() const override { return read("isFocused", focused); }
    Result<bool> isResizable() const override { return read("isResizable", resizable); }
    Result<bool> isMaximizable() const override { return read("isMaximizable", maximizable); }
    Result<bool> isMinimizable() const override { return read("isMinimizable", minimizable); }
    Result<bool> isClosable() const override { return read("isClosable", closable); }
    Result<bool> isEnabled() const override { return read("isEnabled", enabled); }
    Result<bool> isAlwaysOnTop() const override { return read("isAlwaysOnTop", alwaysOnTop); }
    Result<std::string> title() const override { return read("title", titleText); }
    Result<std::string> theme() const override { return read("theme", themeText); }
    Result<std::vector<MonitorArea>> monitors() const override { return read("monitors", screens); }
    Result<MonitorList> monitorList() const override { return read("monitorList", displays); }
    Result<std::optional<MonitorInfo>> currentMonitor() const override { return read("currentMonitor", current); }
    Result<std::pair<double, double>> cursorPosition() const override { return read("cursorPosition", cursor); }

    Status setTitle(const std::string& value) override {
        return act("setTitle(" + value + ")", [&] { titleText = value; });
    }
    Status setDecorated(bool value) override {
        return act("setDecorated(" + std::string(value ? "true" : "false") + ")", [&] { decorated = value; });
    }
    Status setOuterPosition(PixelPoint to) override {
        return act("setOuterPosition(" + std::to_string(to.x) + "," + std::to_string(to.y) + ")", [&] {
            if (positionKnown) position = to;
        });
    }
    Status setInnerSize(PixelSize to) override {
        return act("setInnerSize(" + std::to_string(to.width) + "x" + std::to_string(to.height) + ")",
                   [&] { size = to; });
    }
    Status maximize() override { return act("maximize", [&] { maximized = true; }); }
    Status unmaximize() override { return act("unmaximize", [&] { maximized = false; }); }
    Status minimize() override { return act("minimize", [&] { minimized = true; }); }
    Status setFullscreen(bool value) override {
        return act("setFullscreen(" + std::string(value ? "true" : "false") + ")", [&] { fullscreen = value; });
    }
    Status show() override { return routine("show", [&] { visible = true; }); }
    Status unminimize() override { return routine("unminimize", [&] { minimized = false; }); }
    Status focus() override { return routine("focus", [&] { focused = true; }); }
    Status showAndFocus() override { return act("showAndFocus", [&] { visible = true; }); }
    Status close() override { return act("close", [&] { present = false; }); }

    void followGeometry(std::function<void(const GeometryChange&)> onChange) override {
        geometryFollowers.push_back(std::move(onChange));
    }
    void followThemeSettings(std::function<void(const std::string&)> onSettings) override {
        themeFollowers.push_back(std::move(onSettings));
    }

private:
    template <class T>
    Result<T> read(const std::string& name, const T& value) const {
        if (auto it = failing.find(name); it != failing.end()) return makeError(it->second);
        if (!present) return makeError("window not found");
        return value;
    }
    template <class Change>
    Status act(const std::string& entry, Change change) {
        const std::string name = entry.substr(0, entry.find('('));
        if (auto it = failing.find(name); it != failing.end()) return makeError(it->second);
        if (!present) return makeError("window not found");
        log.push_back(entry);
        change();
        return {};
    }
    // The window's own routines, which a window that is gone lets pass.
    template <class Change>
    Status routine(const std::string& name, Change change) {
        if (!present) return {};
        return act(name, change);
    }
};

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
    // The window as fakeWindowControls() shows it.
    std::shared_ptr<FakeWindowControls> controls = std::make_shared<FakeWindowControls>();

private:
    std::string label_;
};

// The controls of a FakeWindow: its `controls`; none for any other window.
inline WindowControlsFor fakeWindowControls() {
    return [](const std::shared_ptr<Window>& window) -> std::shared_ptr<WindowControls> {
        auto fake = std::dynamic_pointer_cast<FakeWindow>(window);
        return fake ? fake->controls : nullptr;
    };
}

}  // namespace kivo::testing
