// The product's built-in settings as services read them: identity, window
// and tray records, security flags and the embedded images. The application
// builds them once from data compiled into the program (app/built_in_context.h).
#pragma once

#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/semver.h"
#include "common/url.h"

namespace kivo {

struct Identity {
    std::string productName;
    std::string versionText;
    SemVer version;
    std::string identifier;
    std::string description;
    std::string authors;
    std::string packageName;
};

// Every field of a window record. Fields that only mean something on other
// desktop or mobile systems are kept so the record matches its data file.
struct WindowSettings {
    std::string label = "main";
    bool create = true;
    Url url;  // parsed once when the context is built
    std::string urlText;
    bool externalUrl = false;
    std::optional<std::string> userAgent;
    bool dragDropEnabled = true;
    bool center = false;
    std::optional<double> x, y;
    double width = 800.0, height = 600.0;
    std::optional<double> minWidth, minHeight, maxWidth, maxHeight;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    std::string title;
    bool fullscreen = false, focus = true, focusable = true, transparent = false, maximized = false;
    bool visible = true, decorations = true, alwaysOnBottom = false, alwaysOnTop = false;
    bool visibleOnAllWorkspaces = false, contentProtected = false, skipTaskbar = false;
    std::optional<std::string> theme;  // none: follow the desktop
    bool shadow = true, incognito = false, zoomHotkeysEnabled = false;
    bool javascriptDisabled = false, allowLinkPreview = true;
    std::optional<std::string> proxyUrl;
    std::optional<std::string> dataDirectory;
    // The full record as written in the data file, for fields nothing reads.
    nlohmann::json raw;
};

struct TraySettings {
    std::string iconPath;
    std::optional<std::string> id;  // none means "main"
    std::optional<std::string> title, tooltip;
    bool iconAsTemplate = false;
    bool menuOnLeftClick = true;
    bool showMenuOnLeftClick = true;
    std::string effectiveId() const { return id.value_or("main"); }
};

struct SecuritySettings {
    std::optional<std::string> csp;
    bool freezePrototype = false;
    bool withGlobalBridge = false;
};

struct RgbaImage {
    std::span<const unsigned char> pixels;
    int width = 0;
    int height = 0;
    // The same picture as a PNG file's bytes, where one is at hand (the
    // bundled images): an icon file then takes them as they are instead of
    // encoding the pixels again.
    std::span<const unsigned char> png = {};
};

}  // namespace kivo
