// The read-only bundle everything product-specific comes from: identity,
// window and tray settings, security flags, per-service sections, the
// permission grants, the embedded page and the icons. Built once at start-up
// from data compiled into the program; shared by every thread afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/permission_table.h"
#include "common/result.h"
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
};

class BuiltInContext {
public:
    // Builds the bundle from the compiled-in data. Fails only when the version
    // text or the window URL does not parse.
    static Result<std::unique_ptr<BuiltInContext>> build();

    const Identity& identity() const { return identity_; }
    const std::vector<WindowSettings>& windows() const { return windows_; }
    const std::optional<TraySettings>& tray() const { return tray_; }
    const SecuritySettings& security() const { return security_; }
    bool useAppIdAsGtkId() const { return false; }
    const std::vector<std::string>& packageIcons() const { return packageIcons_; }

    // JSON null for a service without a section.
    const nlohmann::json& serviceSection(std::string_view service) const;

    // Decompressed bytes of an embedded asset by exact path ("/index.html").
    std::optional<std::string> asset(std::string_view path) const;

    RgbaImage windowIcon() const;
    RgbaImage trayImage() const;

    // "host" or "host:port" of the hosted web application.
    const std::string& hostedHost() const { return hostedHost_; }

    // The grants of bridge commands, with the hosted origin as remote pattern.
    const PermissionTable& permissions() const { return permissions_; }

private:
    Identity identity_;
    std::vector<WindowSettings> windows_;
    std::optional<TraySettings> tray_;
    SecuritySettings security_;
    nlohmann::json serviceSections_;
    std::vector<std::string> packageIcons_;
    std::string hostedHost_;
    PermissionTable permissions_;
};

// Parses one window record of the data file, applying the defaults of an
// omitted key. Exposed for tests.
Result<WindowSettings> parseWindowSettings(const nlohmann::json& record);

// Resolves a path on the local asset origin to the embedded asset that
// answers it: the path itself ("" means "index.html"), then path + ".html",
// then path + "/index.html", then "index.html".
std::optional<std::string> lookupLocalAsset(const BuiltInContext& context, std::string_view requestPath);

}  // namespace kivo
