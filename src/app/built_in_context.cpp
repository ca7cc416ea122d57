#include "app/built_in_context.h"

#include <brotli/decode.h>

#include "app/generated_data.h"
#include "bridge/page_scripts.h"

namespace kivo {

namespace {

using nlohmann::json;

std::string_view bytesAsText(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

Result<json> parseEmbeddedJson(const unsigned char* data, std::size_t size, const char* what) {
    json value = json::parse(bytesAsText(data, size), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return makeError(std::string("embedded ") + what + " is not JSON");
    return value;
}

template <class T>
std::optional<T> optionalField(const json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

template <class T>
T fieldOr(const json& record, const char* key, T fallback) {
    return optionalField<T>(record, key).value_or(std::move(fallback));
}

std::optional<std::string> brotliDecompress(std::span<const unsigned char> compressed) {
    std::string out;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    const uint8_t* next_in = compressed.data();
    size_t available_in = compressed.size();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buffer[16384];
        uint8_t* next_out = buffer;
        size_t available_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

struct EmbeddedAsset {
    std::string_view path;
    std::span<const unsigned char> brotli;
};

std::span<const EmbeddedAsset> embeddedAssets() {
    static const EmbeddedAsset assets[] = {
        {"/index.html", {generated::index_html_br, generated::index_html_br_size}},
    };
    return assets;
}

}  // namespace

Result<WindowSettings> parseWindowSettings(const json& record) {
    if (!record.is_object()) return makeError("window record is not an object");
    try {
        WindowSettings w;
        w.raw = record;
        w.label = fieldOr<std::string>(record, "label", "main");
        w.create = fieldOr(record, "create", true);
        if (auto url = optionalField<std::string>(record, "url")) {
            w.urlText = *url;
        } else {
            w.urlText = "index.html";
        }
        // An absolute URL is an external address; anything else names a local
        // page served on the shell's own asset origin.
        auto absolute = Url::parse(w.urlText);
        if (absolute) {
            w.url = std::move(*absolute);
            w.externalUrl = true;
        } else {
            auto local = Url::parse(w.urlText, "lumen://localhost/");
            if (!local) return makeError("invalid window url " + w.urlText + ": " + local.error());
            w.url = std::move(*local);
        }
        w.userAgent = optionalField<std::string>(record, "userAgent");
        w.dragDropEnabled = fieldOr(record, "dragDropEnabled", true);
        w.center = fieldOr(record, "center", false);
        w.x = optionalField<double>(record, "x");
        w.y = optionalField<double>(record, "y");
        w.width = fieldOr(record, "width", 800.0);
        w.height = fieldOr(record, "height", 600.0);
        w.minWidth = optionalField<double>(record, "minWidth");
        w.minHeight = optionalField<double>(record, "minHeight");
        w.maxWidth = optionalField<double>(record, "maxWidth");
        w.maxHeight = optionalField<double>(record, "maxHeight");
        w.resizable = fieldOr(record, "resizable", true);
        w.maximizable = fieldOr(record, "maximizable", true);
        w.minimizable = fieldOr(record, "minimizable", true);
        w.closable = fieldOr(record, "closable", true);
        w.title = fieldOr<std::string>(record, "title", "Lumen App");
        w.fullscreen = fieldOr(record, "fullscreen", false);
        w.focus = fieldOr(record, "focus", true);
        w.focusable = fieldOr(record, "focusable", true);
        w.transparent = fieldOr(record, "transparent", false);
        w.maximized = fieldOr(record, "maximized", false);
        w.visible = fieldOr(record, "visible", true);
        w.decorations = fieldOr(record, "decorations", true);
        w.alwaysOnBottom = fieldOr(record, "alwaysOnBottom", false);
        w.alwaysOnTop = fieldOr(record, "alwaysOnTop", false);
        w.visibleOnAllWorkspaces = fieldOr(record, "visibleOnAllWorkspaces", false);
        w.contentProtected = fieldOr(record, "contentProtected", false);
        w.skipTaskbar = fieldOr(record, "skipTaskbar", false);
        w.theme = optionalField<std::string>(record, "theme");
        w.shadow = fieldOr(record, "shadow", true);
        w.incognito = fieldOr(record, "incognito", false);
        w.zoomHotkeysEnabled = fieldOr(record, "zoomHotkeysEnabled", false);
        w.javascriptDisabled = fieldOr(record, "javascriptDisabled", false);
        w.allowLinkPreview = fieldOr(record, "allowLinkPreview", true);
        w.proxyUrl = optionalField<std::string>(record, "proxyUrl");
        w.dataDirectory = optionalField<std::string>(record, "dataDirectory");
        return w;
    } catch (const json::exception& e) {
        return makeError(std::string("invalid window record: ") + e.what());
    }
}

Result<std::unique_ptr<BuiltInContext>> BuiltInContext::build() {
    auto context = std::make_unique<BuiltInContext>();

    auto identity = parseEmbeddedJson(generated::identity_json, generated::identity_json_size, "identity");
    if (!identity) return std::move(identity).takeError();
    const json& id = *identity;
    context->identity_.productName = id.at("productName").get<std::string>();
    context->identity_.versionText = id.at("version").get<std::string>();
    auto version = SemVer::parse(context->identity_.versionText);
    if (!version) return makeError("invalid version " + context->identity_.versionText + ": " + version.error());
    context->identity_.version = std::move(*version);
    context->identity_.identifier = id.at("identifier").get<std::string>();
    context->identity_.description = id.at("description").get<std::string>();
    context->identity_.authors = id.at("authors").get<std::string>();
    context->identity_.packageName = id.at("packageName").get<std::string>();
    const json& security = id.at("security");
    context->security_.csp = optionalField<std::string>(security, "csp");
    context->security_.freezePrototype = fieldOr(security, "freezePrototype", false);
    context->security_.withGlobalBridge = fieldOr(security, "withGlobalBridge", false);
    context->packageIcons_ = id.at("packageIcons").get<std::vector<std::string>>();

    auto window = parseEmbeddedJson(generated::window_json, generated::window_json_size, "window settings");
    if (!window) return std::move(window).takeError();
    auto settings = parseWindowSettings(*window);
    if (!settings) return std::move(settings).takeError();
    context->windows_.push_back(std::move(*settings));

    auto tray = parseEmbeddedJson(generated::tray_json, generated::tray_json_size, "tray settings");
    if (!tray) return std::move(tray).takeError();
    if (!tray->is_null()) {
        TraySettings t;
        t.iconPath = tray->at("iconPath").get<std::string>();
        t.id = optionalField<std::string>(*tray, "id");
        t.title = optionalField<std::string>(*tray, "title");
        t.tooltip = optionalField<std::string>(*tray, "tooltip");
        t.iconAsTemplate = fieldOr(*tray, "iconAsTemplate", false);
        t.menuOnLeftClick = fieldOr(*tray, "menuOnLeftClick", true);
        t.showMenuOnLeftClick = fieldOr(*tray, "showMenuOnLeftClick", true);
        context->tray_ = std::move(t);
    }

    auto sections = parseEmbeddedJson(generated::services_json, generated::services_json_size, "service sections");
    if (!sections) return std::move(sections).takeError();
    context->serviceSections_ = std::move(*sections);

    context->hostedHost_ = KIVO_HOSTED_HOST;
    auto permissions = builtInPermissionTable();
    if (!permissions) return std::move(permissions).takeError();
    context->permissions_ = std::move(*permissions);
    return context;
}

const nlohmann::json& BuiltInContext::serviceSection(std::string_view service) const {
    static const json null;
    auto it = serviceSections_.find(service);
    return it == serviceSections_.end() ? null : *it;
}

std::optional<std::string> BuiltInContext::asset(std::string_view path) const {
    for (const auto& asset : embeddedAssets())
        if (asset.path == path) return brotliDecompress(asset.brotli);
    return std::nullopt;
}

RgbaImage BuiltInContext::windowIcon() const {
    return {{generated::window_icon_rgba, generated::window_icon_rgba_size}, 32, 32};
}

RgbaImage BuiltInContext::trayImage() const {
    return {{generated::tray_image_rgba, generated::tray_image_rgba_size}, 512, 512};
}

std::optional<std::string> lookupLocalAsset(const BuiltInContext& context, std::string_view requestPath) {
    const std::string path = requestPath.empty() ? std::string("index.html") : std::string(requestPath);
    auto rooted = [](std::string p) { return p.starts_with('/') ? p : "/" + p; };
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        if (auto bytes = context.asset(rooted(candidate))) return bytes;
    }
    return std::nullopt;
}

}  // namespace kivo
