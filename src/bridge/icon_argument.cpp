/*
 * Turns a JSON image argument into RGBA rows without padding. decodeIconArgument picks the route
 * by JSON type: a number looks up an image in the resource table, a string is a file path, an
 * array is the bytes of an encoded file, and an object carries raw pixels. The path and byte
 * routes meet in fromPixbuf once gdk-pixbuf has decoded the data, while raw pixels are only
 * checked against their dimensions. Failures travel back as error Results.
 */
#include "bridge/icon_argument.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core/arguments.h"
#include "core/gobject_ptr.h"

namespace kivo {

namespace {

constexpr const char* kNoVariant = kImageShapeError;

Result<IconImage> fromPixbuf(GdkPixbuf* decoded) {
    // Returns a new pixbuf that has four channels even when the source already had alpha; FALSE
    // means no colour is turned transparent. `decoded` is only borrowed here.
    GObjectPtr<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
    if (!rgba) return makeError("failed to process image: cannot convert to RGBA");
    IconImage image;
    image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba.get()));
    image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba.get()));
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
    image.rgba.reserve(std::size_t(image.width) * image.height * 4);
    for (std::uint32_t row = 0; row < image.height; ++row) {
        // The rowstride may exceed width * 4, so each row is found by stride but copied by width.
        // A 3 pixel row with a stride of 16 gives 12 bytes and drops 4.
        const guint8* line = pixels + std::size_t(row) * stride;
        image.rgba.insert(image.rgba.end(), line, line + std::size_t(image.width) * 4);
    }
    return image;
}

Result<IconImage> fromEncoded(const Bytes& bytes) {
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    GError* error = nullptr;
    if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error) ||
        !gdk_pixbuf_loader_close(loader.get(), &error)) {
        GErrorPtr owned(error);
        // A loader must be closed before its last reference goes. A call that failed with an error
        // set has closed it already, so this covers a failure that set none.
        if (!error) gdk_pixbuf_loader_close(loader.get(), nullptr);
        return makeError(std::string("failed to process image: ") + (error ? error->message : "unreadable data"));
    }
    // The loader owns this pixbuf, so it is not wrapped for release; fromPixbuf copies the pixels
    // while the loader is still alive.
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!decoded) return makeError("failed to process image: no image in the data");
    return fromPixbuf(decoded);
}

Result<IconImage> fromFile(const std::string& path) {
    GError* error = nullptr;
    GObjectPtr<GdkPixbuf> decoded(gdk_pixbuf_new_from_file(path.c_str(), &error));
    GErrorPtr owned(error);
    if (!decoded) return makeError(std::string("failed to process image: ") + (error ? error->message : path));
    return fromPixbuf(decoded.get());
}

Result<IconImage> fromRgba(const nlohmann::json& value) {
    auto rgba = decodeJson<Bytes>(value.at("rgba"));
    auto width = decodeJson<std::uint32_t>(value.at("width"));
    auto height = decodeJson<std::uint32_t>(value.at("height"));
    if (!rgba || !width || !height) return makeError(kNoVariant);
    const std::size_t length = rgba->size();
    if (length % 4 != 0)
        return makeError("The length of the `rgba` argument (" + std::to_string(length) +
                         ") isn't divisible by 4, making it impossible to interpret as 32bpp RGBA pixels.");
    // Widened to 64 bits so that the product of two 32-bit sizes cannot wrap. With 16 bytes, 2x2
    // matches 16 / 4 = 4 pixels, while 2x3 expects 6 and is refused.
    const std::uint64_t expected = std::uint64_t(*width) * *height;
    if (expected != length / 4)
        return makeError("The specified dimensions (" + std::to_string(*width) + "x" + std::to_string(*height) +
                         ") don't match the number of pixels supplied by the `rgba` argument (" +
                         std::to_string(length / 4) + "). For those dimensions, the expected pixel count is " +
                         std::to_string(expected) + ".");
    IconImage image;
    image.rgba = std::move(*rgba);
    image.width = *width;
    image.height = *height;
    return image;
}

}  // namespace

Result<IconImage> decodeIconArgument(const nlohmann::json& value, const ResourceTable& table) {
    if (value.is_number()) {
        auto rid = decodeJson<std::uint32_t>(value);
        if (!rid) return makeError(kNoVariant);
        auto image = table.get<IconImage>(*rid);
        if (!image) return std::move(image).takeError();
        // Copies the stored image, so the caller's pixels do not depend on the table entry.
        return **image;
    }
    if (value.is_string()) return fromFile(value.get<std::string>());
    if (value.is_array()) {
        auto bytes = decodeJson<Bytes>(value);
        if (!bytes) return makeError(kNoVariant);
        return fromEncoded(*bytes);
    }
    if (value.is_object() && value.contains("rgba") && value.contains("width") && value.contains("height"))
        return fromRgba(value);
    return makeError(kNoVariant);
}

}  // namespace kivo
