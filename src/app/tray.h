// The shell's own tray icons (the configured entry and the icon with the
// Open/Quit menu), built on the indicator tray of core/tray_indicator.h.
// Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/built_in_context.h"
#include "common/result.h"
#include "core/tray_indicator.h"

namespace kivo {

class ShellApp;

struct TrayMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};

struct TrayIconOptions {
    std::string id;  // the tray id pages address, e.g. "main"
    std::optional<RgbaImage> image;
    std::optional<std::string> tooltip;
    std::optional<std::string> title;
    std::optional<std::vector<TrayMenuItem>> menu;
    bool menuOnLeftClick = true;
};

class TrayIcon {
public:
    // Creates and shows the indicator. Menu activations go to the
    // application's menu listeners with the item's id.
    static Result<std::unique_ptr<TrayIcon>> build(ShellApp& app, const TrayIconOptions& options);

    const std::string& id() const { return tray_->trayId(); }
    // The icon as the page may address it (get_by_id).
    std::shared_ptr<TrayHandle> handle() const { return tray_; }

private:
    TrayIcon() = default;
    std::shared_ptr<IndicatorTray> tray_;
};

}  // namespace kivo
