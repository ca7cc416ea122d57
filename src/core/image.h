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
//   auto table = callerResources(host(), call);          // core/resources.h
//   if (!table) return call.resolver->reject(table.error());
//   auto image = resolveImage(std::move(*icon), **table);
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
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/user_dirs.h"
#include "core/invocation.h"
#include "core/resources.h"
#include "core/settings.h"

namespace kivo {

// The largest image the app makes, decoded or given as pixels: 2^25 pixels
// (128 MiB of RGBA) holds a whole 8K screen (7680 x 4320) and any icon,
// avatar or picture a page shows through menus and trays, while a small
// file that claims a huge size (a decompression bomb) is refused from its
// header, before any memory is set aside for its pixels. A side may be long
// (a banner of 16384 x 2048) but no longer than 16384, the largest texture
// common GPUs take.
inline constexpr std::uint32_t kMaxImageSide = 16384;
inline constexpr std::uint64_t kMaxImagePixels = std::uint64_t{1} << 25;

// The largest encoded file the app reads or decodes. Real icons are
// kilobytes and a photo-like PNG at the pixel cap is well under this; the
// cap keeps a read from a path the page names bounded.
inline constexpr std::size_t kMaxImageFileBytes = 32 * 1024 * 1024;

// The one answer to an image path that is not read, whatever the reason
// (outside the folders below, a link leading out of them, no regular file,
// too big, missing): the page must not learn whether a path exists.
inline constexpr const char* kImagePathRefused =
    "failed to process image: images are read only from regular files of at most 32 MiB in the app's data, "
    "cache and resource folders and the system icon folders";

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
// count other than width x height, fails with the page's texts; dimensions
// past the caps above with their own.
Result<std::shared_ptr<Image>> imageFromRgba(Bytes rgba, std::uint32_t width, std::uint32_t height);

// An encoded PNG or ICO file (the largest image of an ICO). Other formats,
// broken files, files past kMaxImageFileBytes and images past the pixel
// caps fail with "failed to process image: ..." (an ICO: "invalid icon: ...").
Result<std::shared_ptr<Image>> imageFromEncoded(std::span<const std::uint8_t> encoded);

// The folders image paths are read from: the app's data and cache folders
// (the user's ones joined with `identifier`), the program's own folder and
// the icons/ and pixmaps/ folders of the system data directories. A page
// that wants its own picture as a file keeps it in the app's data or cache
// folder.
std::vector<std::string> imageFolders(const std::string& identifier, const EnvLookup& env = processEnvironment());

// Sets the folders imageFromPath reads from, for every service that takes
// an image argument; until it is called, no path is read.
void setImageFolders(std::vector<std::string> folders);

// The same as imageFromEncoded, read from an absolute path inside the
// folders set above (common/file_io.h, readFileWithin); every path that is
// not read fails with kImagePathRefused.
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
