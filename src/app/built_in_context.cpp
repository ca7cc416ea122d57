/*
 * Turns the JSON, Brotli and pixel data compiled into the program into typed settings and assets.
 * build() goes through identity, security, window, tray, service sections and permissions in that
 * order and returns at the first failure, so a caller gets a filled context or an error.
 * FieldReader does the per-field checks and leaves one status to test after the last read. The
 * page stays compressed and is unpacked on each successful path match in asset(), which
 * lookupLocalAsset calls with a series of fallback paths.
 */
#include "app/built_in_context.h"

#include <brotli/decode.h>

#include "generated/context_data.h"
#include "bridge/scripts/page_scripts.h"
#include "core/arguments.h"

namespace kivo {

namespace {

using nlohmann::json;

// The view borrows data without copying, so the array must outlive it.
std::string_view bytesAsText(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

Result<json> parseEmbeddedJson(const unsigned char* data, std::size_t size, const char* what) {
    // With exceptions off, the parser hands back a discarded value for malformed text. A literal
    // null is valid JSON and passes, which build() relies on for the tray.
    json value = json::parse(bytesAsText(data, size), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return makeError(std::string("embedded ") + what + " is not JSON");
    return value;
}

// Reads the fields of one record without exceptions. The first field that is
// missing or has the wrong type is remembered; status() reports it, and the
// reads after it go on with defaults so the caller checks once at the end.
class FieldReader {
public:
    // Only a reference to the record is kept, so the record must outlive the reader; never pass a
    // temporary.
    FieldReader(const json& record, std::string what) : record_(record), what_(std::move(what)) {
        // Reads what_ because the parameter has already been moved from.
        if (!record_.is_object()) status_ = makeError(what_ + " is not an object");
    }

    // An absent key and an explicit null both give nullopt without an error. A value that
    // decodeJson refuses gives nullopt too, but is recorded in the status.
    template <class T>
    std::optional<T> optional(const char* key) {
        if (!record_.is_object()) return std::nullopt;
        auto it = record_.find(key);
        if (it == record_.end() || it->is_null()) return std::nullopt;
        auto value = decodeJson<T>(*it);
        if (!value) {
            fail(key, value.error());
            return std::nullopt;
        }
        return std::move(*value);
    }

    // A value of the wrong type also yields the fallback, so the result means something only once
    // status() has been checked.
    template <class T>
    T orDefault(const char* key, T fallback) {
        return optional<T>(key).value_or(std::move(fallback));
    }

    // optional() accepts an absent key, so absence is recorded here first. The T{} returned then
    // keeps the later reads going until the caller checks status().
    template <class T>
    T required(const char* key) {
        if (record_.is_object() && !record_.contains(key)) fail(key, "missing");
        return optional<T>(key).value_or(T{});
    }

    const Status& status() const { return status_; }

private:
    void fail(const char* key, const std::string& detail) {
        // status_ tests true while nothing has failed, so later failures do not overwrite the
        // first one.
        if (status_) status_ = makeError("invalid " + what_ + ": \"" + key + "\": " + detail);
    }

    const json& record_;
    std::string what_;
    Status status_;
};

std::optional<std::string> brotliDecompress(std::span<const unsigned char> compressed) {
    std::string out;
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return std::nullopt;
    const uint8_t* next_in = compressed.data();
    size_t available_in = compressed.size();
    // Starting from this value makes the loop run at least once.
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buffer[16384];
        // The output buffer is reused in each round, while next_in and available_in carry the read
        // position from one call to the next.
        uint8_t* next_out = buffer;
        size_t available_out = sizeof buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // available_out is the space left over, so the difference is what was written: with 1000
        // bytes free, 15384 of the 16384 are appended.
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
    }
    // Freed before the result is tested, so that success and failure both release the decoder.
    BrotliDecoderDestroyInstance(state);
    // The whole input is offered at once, so a request for more input means truncated data and
    // counts as a failure, like corrupt data.
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

struct EmbeddedAsset {
    std::string_view path;
    std::span<const unsigned char> brotli;
};

// Paths are stored with a leading slash and compared exactly, which is why lookupLocalAsset adds
// the slash to its candidates.
std::span<const EmbeddedAsset> embeddedAssets() {
    static const EmbeddedAsset assets[] = {
        {"/index.html", {generated::index_html_br, generated::index_html_br_size}},
    };
    return assets;
}

}  // namespace

Result<WindowSettings> parseWindowSettings(const json& record) {
    // Rejected before any field is read; otherwise the defaults would be worked through first and
    // the error would surface only at the end.
    if (!record.is_object()) return makeError("window record is not an object");
    FieldReader field(record, "window record");
    WindowSettings w;
    // Keeps the complete record, including keys that are not read below.
    w.raw = record;
    w.label = field.orDefault<std::string>("label", "main");
    w.create = field.orDefault<bool>("create", true);
    if (auto url = field.optional<std::string>("url")) {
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
    w.userAgent = field.optional<std::string>("userAgent");
    w.dragDropEnabled = field.orDefault<bool>("dragDropEnabled", true);
    w.center = field.orDefault<bool>("center", false);
    // Position and size limits have no default: they stay nullopt when omitted, which keeps "not
    // set" distinct from 0.
    w.x = field.optional<double>("x");
    w.y = field.optional<double>("y");
    w.width = field.orDefault<double>("width", 800.0);
    w.height = field.orDefault<double>("height", 600.0);
    w.minWidth = field.optional<double>("minWidth");
    w.minHeight = field.optional<double>("minHeight");
    w.maxWidth = field.optional<double>("maxWidth");
    w.maxHeight = field.optional<double>("maxHeight");
    w.resizable = field.orDefault<bool>("resizable", true);
    w.maximizable = field.orDefault<bool>("maximizable", true);
    w.minimizable = field.orDefault<bool>("minimizable", true);
    w.closable = field.orDefault<bool>("closable", true);
    w.title = field.orDefault<std::string>("title", "Lumen App");
    w.fullscreen = field.orDefault<bool>("fullscreen", false);
    w.focus = field.orDefault<bool>("focus", true);
    w.focusable = field.orDefault<bool>("focusable", true);
    w.transparent = field.orDefault<bool>("transparent", false);
    w.maximized = field.orDefault<bool>("maximized", false);
    w.visible = field.orDefault<bool>("visible", true);
    w.decorations = field.orDefault<bool>("decorations", true);
    w.alwaysOnBottom = field.orDefault<bool>("alwaysOnBottom", false);
    w.alwaysOnTop = field.orDefault<bool>("alwaysOnTop", false);
    w.visibleOnAllWorkspaces = field.orDefault<bool>("visibleOnAllWorkspaces", false);
    w.contentProtected = field.orDefault<bool>("contentProtected", false);
    w.skipTaskbar = field.orDefault<bool>("skipTaskbar", false);
    w.theme = field.optional<std::string>("theme");
    w.shadow = field.orDefault<bool>("shadow", true);
    w.incognito = field.orDefault<bool>("incognito", false);
    w.zoomHotkeysEnabled = field.orDefault<bool>("zoomHotkeysEnabled", false);
    w.javascriptDisabled = field.orDefault<bool>("javascriptDisabled", false);
    w.allowLinkPreview = field.orDefault<bool>("allowLinkPreview", true);
    w.proxyUrl = field.optional<std::string>("proxyUrl");
    w.dataDirectory = field.optional<std::string>("dataDirectory");
    // One check covers all the reads above. A url of the wrong type is caught here as well: it was
    // replaced by the default page for the moment, but the reader remembered the failure.
    if (!field.status()) return makeError(field.status().error());
    return w;
}

Result<std::unique_ptr<BuiltInContext>> BuiltInContext::build() {
    auto context = std::make_unique<BuiltInContext>();

    auto identity = parseEmbeddedJson(generated::identity_json, generated::identity_json_size, "identity");
    // takeError moves the error out so that it can be returned as a Result of another type.
    if (!identity) return std::move(identity).takeError();
    FieldReader id(*identity, "identity");
    context->identity_.productName = id.required<std::string>("productName");
    context->identity_.versionText = id.required<std::string>("version");
    context->identity_.identifier = id.required<std::string>("identifier");
    context->identity_.description = id.required<std::string>("description");
    context->identity_.authors = id.required<std::string>("authors");
    context->identity_.packageName = id.required<std::string>("packageName");
    context->packageIcons_ = id.required<std::vector<std::string>>("packageIcons");
    // Copied into a named local because the security reader below keeps a reference to it; a
    // temporary would be gone by the first read.
    const json securityRecord = id.required<json>("security");
    // Tested before the version is parsed, so a missing version is reported as missing and not as
    // an invalid empty text.
    if (!id.status()) return makeError(id.status().error());
    auto version = SemVer::parse(context->identity_.versionText);
    if (!version) return makeError("invalid version " + context->identity_.versionText + ": " + version.error());
    context->identity_.version = std::move(*version);
    FieldReader security(securityRecord, "security settings");
    context->security_.csp = security.optional<std::string>("csp");
    context->security_.freezePrototype = security.orDefault<bool>("freezePrototype", false);
    context->security_.withGlobalBridge = security.orDefault<bool>("withGlobalBridge", false);
    if (!security.status()) return makeError(security.status().error());

    auto window = parseEmbeddedJson(generated::window_json, generated::window_json_size, "window settings");
    if (!window) return std::move(window).takeError();
    auto settings = parseWindowSettings(*window);
    if (!settings) return std::move(settings).takeError();
    context->windows_.push_back(std::move(*settings));

    auto tray = parseEmbeddedJson(generated::tray_json, generated::tray_json_size, "tray settings");
    if (!tray) return std::move(tray).takeError();
    // A JSON null means that there is no tray, and tray_ stays empty. Any other value must be an
    // object with an iconPath.
    if (!tray->is_null()) {
        FieldReader field(*tray, "tray settings");
        TraySettings t;
        t.iconPath = field.required<std::string>("iconPath");
        t.id = field.optional<std::string>("id");
        t.title = field.optional<std::string>("title");
        t.tooltip = field.optional<std::string>("tooltip");
        t.iconAsTemplate = field.orDefault<bool>("iconAsTemplate", false);
        t.menuOnLeftClick = field.orDefault<bool>("menuOnLeftClick", true);
        t.showMenuOnLeftClick = field.orDefault<bool>("showMenuOnLeftClick", true);
        if (!field.status()) return makeError(field.status().error());
        context->tray_ = std::move(t);
    }

    auto sections = parseEmbeddedJson(generated::services_json, generated::services_json_size, "service sections");
    if (!sections) return std::move(sections).takeError();
    // Stored without checking its shape; serviceSection does the lookup by name when asked.
    context->serviceSections_ = std::move(*sections);

    context->hostedHost_ = KIVO_HOSTED_HOST;
    auto permissions = builtInPermissionTable();
    if (!permissions) return std::move(permissions).takeError();
    context->permissions_ = std::move(*permissions);
    return context;
}

const nlohmann::json& BuiltInContext::serviceSection(std::string_view service) const {
    // The function returns a reference, so the null for an unknown service has to outlive the
    // call. One static value serves all of them.
    static const json null;
    // find() also gives end() when the sections are not a JSON object, so that case ends in null
    // too.
    auto it = serviceSections_.find(service);
    return it == serviceSections_.end() ? null : *it;
}

// Nothing is cached: each match decompresses again and returns a fresh string. nullopt stands for
// an unknown path and for data that does not decompress.
std::optional<std::string> BuiltInContext::asset(std::string_view path) const {
    for (const auto& asset : embeddedAssets())
        if (asset.path == path) return brotliDecompress(asset.brotli);
    return std::nullopt;
}

RgbaImage BuiltInContext::windowIcon() const {
    // The dimensions are literals and not derived from the data, so they must change together with
    // the icon. At four bytes a pixel, 32 x 32 needs 4096 bytes.
    return {{generated::window_icon_rgba, generated::window_icon_rgba_size}, 32, 32};
}

// As with the window icon, the size is fixed by hand: 512 x 512 at four bytes a pixel is 1048576
// bytes.
RgbaImage BuiltInContext::trayImage() const {
    return {{generated::tray_image_rgba, generated::tray_image_rgba_size},
            512,
            512,
            {generated::tray_image_png, generated::tray_image_png_size}};
}

// For "settings" the candidates are /settings, /settings.html, /settings/index.html and
// /index.html. Since the last one is embedded, an unknown path is answered with the main page, and
// nullopt remains only for a page that fails to decompress.
std::optional<std::string> lookupLocalAsset(const BuiltInContext& context, std::string_view requestPath) {
    const std::string path = requestPath.empty() ? std::string("index.html") : std::string(requestPath);
    // Leaves a path that already starts with a slash alone, so "/a" and "a" name the same asset.
    auto rooted = [](std::string p) { return p.starts_with('/') ? p : "/" + p; };
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        if (auto bytes = context.asset(rooted(candidate))) return bytes;
    }
    return std::nullopt;
}

}  // namespace kivo
