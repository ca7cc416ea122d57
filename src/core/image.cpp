#include "core/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/arguments.h"
#include "core/gobject_ptr.h"

namespace kivo {

namespace {

constexpr char kNoVariant[] = "data did not match any variant of untagged enum JsImage";
constexpr char kProcessFailed[] = "failed to process image: ";
constexpr char kInvalidIcon[] = "invalid icon: ";

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::array<std::uint8_t, 4> kIcoSignature{0, 0, 1, 0};

template <std::size_t N>
bool startsWith(std::span<const std::uint8_t> data, const std::array<std::uint8_t, N>& signature) {
    return data.size() >= N && std::equal(signature.begin(), signature.end(), data.begin());
}

std::uint32_t littleEndian(std::span<const std::uint8_t> data, std::size_t at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) value = (value << 8) | data[at + i];
    return value;
}

// Works around gdk-pixbuf's ICO loader refusing entries stored as PNG
// ("Compressed icons are not supported"), the way most icon files are
// written today: when the largest entry of the icon directory is a PNG, that
// entry goes to the PNG loader. Can go once the ICO loader reads PNG entries.
std::optional<std::span<const std::uint8_t>> largestPngEntry(std::span<const std::uint8_t> ico) {
    constexpr std::size_t kHeader = 6, kEntry = 16;
    if (ico.size() < kHeader) return std::nullopt;
    const std::size_t count = littleEndian(ico, 4, 2);
    std::optional<std::span<const std::uint8_t>> best;
    std::uint64_t bestRank = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = kHeader + i * kEntry;
        if (at + kEntry > ico.size()) break;
        const std::uint64_t width = ico[at] ? ico[at] : 256;  // 0 stands for 256
        const std::uint64_t height = ico[at + 1] ? ico[at + 1] : 256;
        const std::uint64_t depth = littleEndian(ico, at + 6, 2);
        const std::size_t size = littleEndian(ico, at + 8, 4);
        const std::size_t offset = littleEndian(ico, at + 12, 4);
        if (offset > ico.size() || size > ico.size() - offset) continue;
        const std::uint64_t rank = (width * height) << 16 | depth;
        if (best && rank <= bestRank) continue;
        bestRank = rank;
        best = ico.subspan(offset, size);
    }
    if (!best || !startsWith(*best, kPngSignature)) return std::nullopt;
    return best;
}

// The pixels of a decoded pixbuf as tightly packed 8-bit RGBA.
std::shared_ptr<Image> imageFromPixbuf(GdkPixbuf* decoded) {
    GObjectPtr<GdkPixbuf> withAlpha;
    GdkPixbuf* pixbuf = decoded;
    if (!gdk_pixbuf_get_has_alpha(decoded)) {
        withAlpha.reset(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
        pixbuf = withAlpha.get();
    }
    const auto width = static_cast<std::size_t>(gdk_pixbuf_get_width(pixbuf));
    const auto height = static_cast<std::size_t>(gdk_pixbuf_get_height(pixbuf));
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const guint8* source = gdk_pixbuf_read_pixels(pixbuf);
    Bytes pixels(width * height * 4);
    for (std::size_t row = 0; row < height; ++row)
        std::copy_n(source + row * stride, width * 4, pixels.begin() + static_cast<std::ptrdiff_t>(row * width * 4));
    return std::make_shared<Image>(std::move(pixels), static_cast<std::uint32_t>(width),
                                   static_cast<std::uint32_t>(height));
}

Result<std::shared_ptr<Image>> decodeAs(const char* type, std::span<const std::uint8_t> encoded,
                                        const std::string& errorPrefix) {
    GError* raw = nullptr;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(type, &raw));
    GErrorPtr error(raw);
    if (!loader) return makeError(errorPrefix + (error ? error->message : "no loader for " + std::string(type)));
    bool decoded = gdk_pixbuf_loader_write(loader.get(), encoded.data(), encoded.size(), &raw);
    error.reset(raw);
    // A loader is closed even after a failed write; the first error is the one to tell.
    GError* closeRaw = nullptr;
    decoded = gdk_pixbuf_loader_close(loader.get(), &closeRaw) && decoded;
    GErrorPtr closeError(closeRaw);
    if (!decoded) {
        const GError* reason = error ? error.get() : closeError.get();
        return makeError(errorPrefix + (reason ? reason->message : "the image is incomplete"));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf) return makeError(errorPrefix + "the file holds no image");
    return imageFromPixbuf(pixbuf);
}

}  // namespace

Result<std::shared_ptr<Image>> imageFromRgba(Bytes rgba, std::uint32_t width, std::uint32_t height) {
    const std::size_t length = rgba.size();
    if (length % 4 != 0) {
        return makeError("The length of the `rgba` argument (" + std::to_string(length) +
                         ") isn't divisible by 4, making it impossible to interpret as 32bpp RGBA pixels.");
    }
    const std::uint64_t pixels = length / 4;
    const std::uint64_t expected = std::uint64_t{width} * height;
    if (pixels != expected) {
        return makeError("The specified dimensions (" + std::to_string(width) + "x" + std::to_string(height) +
                         ") don't match the number of pixels supplied by the `rgba` argument (" +
                         std::to_string(pixels) + "). For those dimensions, the expected pixel count is " +
                         std::to_string(expected) + ".");
    }
    return std::make_shared<Image>(std::move(rgba), width, height);
}

Result<std::shared_ptr<Image>> imageFromEncoded(std::span<const std::uint8_t> encoded) {
    // Only the two formats pages are promised; gdk-pixbuf would take more.
    if (startsWith(encoded, kPngSignature)) return decodeAs("png", encoded, kProcessFailed);
    if (startsWith(encoded, kIcoSignature)) {
        if (auto png = largestPngEntry(encoded)) return decodeAs("png", *png, kInvalidIcon);
        return decodeAs("ico", encoded, kInvalidIcon);
    }
    return makeError(std::string(kProcessFailed) + "the data is neither a PNG nor an ICO file");
}

Result<std::shared_ptr<Image>> imageFromPath(const std::string& path) {
    gchar* contents = nullptr;
    gsize length = 0;
    GError* raw = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, &length, &raw)) {
        GErrorPtr error(raw);
        return makeError(std::string(kProcessFailed) + error->message);
    }
    GCharPtr owned(contents);
    return imageFromEncoded({reinterpret_cast<const std::uint8_t*>(owned.get()), length});
}

Result<ImageArgument> decodeImageArgument(const nlohmann::json& value) {
    if (value.is_number()) {
        if (auto rid = decodeJson<std::uint32_t>(value)) return ImageArgument{ImageId{*rid}};
    } else if (value.is_array()) {
        if (auto bytes = decodeByteList(value)) return ImageArgument{EncodedImage{std::move(*bytes)}};
    } else if (value.is_string()) {
        return ImageArgument{ImagePath{value.get<std::string>()}};
    } else if (value.is_object()) {
        const auto rgba = value.find("rgba");
        const auto width = value.find("width");
        const auto height = value.find("height");
        if (rgba != value.end() && width != value.end() && height != value.end()) {
            auto pixels = decodeByteList(*rgba);
            auto w = decodeJson<std::uint32_t>(*width);
            auto h = decodeJson<std::uint32_t>(*height);
            if (pixels && w && h) return ImageArgument{RgbaObject{std::move(*pixels), *w, *h}};
        }
    }
    return makeError(kNoVariant);
}

Result<std::shared_ptr<const Image>> resolveImage(ImageArgument argument, const ResourceTable& table) {
    // The result of each branch, widened to the const pointer.
    const auto shared = [](Result<std::shared_ptr<Image>> made) -> Result<std::shared_ptr<const Image>> {
        if (!made) return std::move(made).takeError();
        return std::shared_ptr<const Image>(std::move(*made));
    };
    if (auto* id = std::get_if<ImageId>(&argument)) return shared(table.get<Image>(id->rid));
    if (auto* encoded = std::get_if<EncodedImage>(&argument)) return shared(imageFromEncoded(encoded->bytes));
    if (auto* path = std::get_if<ImagePath>(&argument)) return shared(imageFromPath(path->path));
    auto& object = std::get<RgbaObject>(argument);
    return shared(imageFromRgba(std::move(object.rgba), object.width, object.height));
}

}  // namespace kivo
