// Tray icons through the application-indicator library, which is loaded at
// run time: it is optional on desktops, and whichever of its two flavours is
// installed will do. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/built_in_context.h"
#include "common/result.h"
#include "core/gobject_ptr.h"

typedef struct _GtkWidget GtkWidget;

namespace kivo {

class ShellApp;

// Loads the library on first use; a failure lists each candidate's load error
// in order, one per line.
Status loadIndicatorLibrary();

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
    ~TrayIcon();

    const std::string& id() const { return id_; }

private:
    TrayIcon() = default;
    std::string id_;
    GObjectPtr<GObject> indicator_;  // an AppIndicator
    GObjectPtr<GtkWidget> menu_;
    std::string iconFile_;
};

}  // namespace kivo
