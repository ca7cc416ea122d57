// RGBA images made for the page: the pixel buffer kept as an "image" in a
// web view's resource table, the checks on pixels given by the page, PNG and
// ICO decoding through gdk-pixbuf, and the image argument that commands
// taking an image or icon accept.
//
// The image argument is one of: the resource id of an image; an encoded
// PNG or ICO file as a list of bytes; the path of such a file; or an object
// {rgba, width, height}. It is read in two steps so that a value of the
// wrong shape gives the argument error, while an unknown id or a file that
// does not decode gives its own text:
//
//   auto icon = argWith<ImageArgument>(call, "icon", decodeImageArgument);
//   if (!icon) return call.resolver->reject(icon.error());
//   auto image = resolveImage(std::move(*icon), *host().resources(call.webviewLabel));
//   if (!image) return call.resolver->reject(image.error());
//   auto pixbuf = pixbufFromRgba((*image)->rgba());  // core/pixbuf.h, on the main thread
//
// Any thread: decoding belongs on the worker pool. An Image never changes
// after it is made, so threads may share it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "core/invocation.h"
#include "core/resources.h"
#include "core/settings.h"

namespace kivo {

class Image : public Resource {
public:
    // Use the functions below, which check the pixel count.
    Image(Bytes pixels, std::uint32_t width, std::uint32_t height)
        : pixels_(std::move(pixels)), width_(width), height_(height) {}

    // Four bytes per pixel, row after row, no padding.
    const Bytes& pixels() const { return pixels_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // A view on the pixels, valid while this image lives.
    RgbaImage rgba() const {
        return RgbaImage{pixels_, static_cast<int>(width_), static_cast<int>(height_)};
    }

private:
    Bytes pixels_;
    std::uint32_t width_;
    std::uint32_t height_;
};

// Pixels given by the page: a length that is not a multiple of 4, or a pixel
// count other than width x height, fails with the page's texts.
Result<std::shared_ptr<Image>> imageFromRgba(Bytes rgba, std::uint32_t width, std::uint32_t height);

// An encoded PNG or ICO file (the largest image of an ICO). Other formats
// and broken files fail with "failed to process image: ..." (an ICO that
// does not decode: "invalid icon: ...").
Result<std::shared_ptr<Image>> imageFromEncoded(std::span<const std::uint8_t> encoded);

// The same, read from a file; a file that cannot be read fails with
// "failed to process image: " and the reason.
Result<std::shared_ptr<Image>> imageFromPath(const std::string& path);

// The four forms of the image argument, before anything is looked up or decoded.
struct ImageId {
    std::uint32_t rid;
};
struct EncodedImage {
    Bytes bytes;
};
struct ImagePath {
    std::string path;
};
struct RgbaObject {
    Bytes rgba;
    std::uint32_t width;
    std::uint32_t height;
};
using ImageArgument = std::variant<ImageId, EncodedImage, ImagePath, RgbaObject>;

// The form of a JSON value: a u32 is an id, a list of bytes a file, a text
// a path, an object with rgba, width and height pixels. Anything else
// fails with "data did not match any variant of untagged enum JsImage", for
// argWith to turn into the argument error.
Result<ImageArgument> decodeImageArgument(const nlohmann::json& value);

// The image itself: an id is looked up in `table` (the resource-id text when
// it names no image), the other forms are decoded or checked as above.
Result<std::shared_ptr<const Image>> resolveImage(ImageArgument argument, const ResourceTable& table);

}  // namespace kivo
