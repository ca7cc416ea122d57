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

#include "bridge/trust/permission_table.h"
#include "common/result.h"
#include "core/settings.h"

namespace kivo {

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
