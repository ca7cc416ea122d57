// A tray icon without a display for the tray service tests: it records what
// the service asks of it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/tray.h"

namespace kivo::testing {

// Every setter appends one short text to `calls`, so a test can compare both what was asked and in
// which order. Nothing else is kept: there is no current title or icon to query.
class FakeTray final : public TrayHandle {
public:
    explicit FakeTray(std::string id) : id_(std::move(id)) {}
    const std::string& trayId() const override { return id_; }
    Status setIcon(const std::optional<RgbaImage>& image) override {
        // An image is recorded by its size alone, for example `icon 32x32`; its pixels are not
        // kept.
        calls.push_back(image ? "icon " + std::to_string(image->width) + "x" + std::to_string(image->height) : "no icon");
        return {};
    }
    void setIconDirectory(const std::optional<std::string>& directory) override {
        // No directory is recorded as `directory default`, so resetting it can be seen as a call
        // of its own.
        calls.push_back("directory " + directory.value_or("default"));
    }
    void setTitle(const std::optional<std::string>& title) override { calls.push_back("title " + title.value_or("none")); }
    void setTooltip(const std::optional<std::string>& tooltip) override {
        calls.push_back("tooltip " + tooltip.value_or("none"));
    }
    // The widget is dropped and only the fact of the call remains, so null and a real menu look
    // the same here.
    void setMenu(std::shared_ptr<GtkWidget>) override { calls.push_back("menu"); }
    void setVisible(bool visible) override { calls.push_back(visible ? "visible" : "hidden"); }

    std::vector<std::string> calls;

private:
    std::string id_;
};

}  // namespace kivo::testing
