// Window controls without a window system for the window-state tests: the
// window is plain fields, operations change them and are logged in order,
// and any one of them can be made to fail.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "state/window_state.h"

namespace kivo::testing {

class FakeWindowControls final : public WindowControls {
public:
    bool present = true;
    PixelSize size{1280, 800};
    PixelPoint position{320, 140};
    bool maximized = false;
    bool minimized = false;
    bool visible = false;
    bool decorated = true;
    bool fullscreen = false;
    std::vector<MonitorArea> screens{{0, 0, 1920, 1080}};

    std::vector<std::string> log;
    // Operation or read name -> the error it gives.
    std::map<std::string, std::string> failing;

    bool exists() const override { return present; }
    Result<PixelSize> innerSize() const override { return read("innerSize", size); }
    Result<PixelPoint> outerPosition() const override { return read("outerPosition", position); }
    Result<bool> isMaximized() const override { return read("isMaximized", maximized); }
    Result<bool> isMinimized() const override { return read("isMinimized", minimized); }
    Result<bool> isVisible() const override { return read("isVisible", visible); }
    Result<bool> isDecorated() const override { return read("isDecorated", decorated); }
    Result<bool> isFullscreen() const override { return read("isFullscreen", fullscreen); }
    Result<std::vector<MonitorArea>> monitors() const override { return read("monitors", screens); }

    Status setDecorated(bool value) override {
        return act("setDecorated(" + std::string(value ? "true" : "false") + ")", [&] { decorated = value; });
    }
    Status setOuterPosition(PixelPoint to) override {
        return act("setOuterPosition(" + std::to_string(to.x) + "," + std::to_string(to.y) + ")",
                   [&] { position = to; });
    }
    Status setInnerSize(PixelSize to) override {
        return act("setInnerSize(" + std::to_string(to.width) + "x" + std::to_string(to.height) + ")",
                   [&] { size = to; });
    }
    Status maximize() override { return act("maximize", [&] { maximized = true; }); }
    Status setFullscreen(bool value) override {
        return act("setFullscreen(" + std::string(value ? "true" : "false") + ")", [&] { fullscreen = value; });
    }
    Status showAndFocus() override { return act("showAndFocus", [&] { visible = true; }); }

private:
    template <class T>
    Result<T> read(const std::string& name, const T& value) const {
        if (auto it = failing.find(name); it != failing.end()) return makeError(it->second);
        return value;
    }
    template <class Change>
    Status act(const std::string& entry, Change change) {
        const std::string name = entry.substr(0, entry.find('('));
        if (auto it = failing.find(name); it != failing.end()) return makeError(it->second);
        log.push_back(entry);
        change();
        return {};
    }
};

}  // namespace kivo::testing
