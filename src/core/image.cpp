/*
 * Turns a page's image argument, encoded bytes, a path or raw pixels into a shared Image of packed
 * RGBA. decodeImageArgument only sorts the JSON into a variant; resolveImage then takes the
 * matching route: a table lookup, imageFromEncoded, imageFromPath or imageFromRgba. A path joins
 * the encoded route after a bounded read, and encoded data goes through a gdk-pixbuf loader for
 * PNG or ICO. Raw pixels and decoded files meet the same size caps. The folder list is shared
 * between threads behind a mutex and stays empty until setImageFolders fills it.
 */
#include "core/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include "common/file_io.h"
#include "common/ico_directory.h"
#include "common/program_path.h"
#include "core/arguments.h"
#include "core/gobject_ptr.h"

namespace kivo {

namespace {

constexpr char kNoVariant[] = "data did not match any variant of untagged enum JsImage";
constexpr char kProcessFailed[] = "failed to process image: ";
constexpr char kInvalidIcon[] = "invalid icon: ";

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

template <std::size_t N>
bool startsWith(std::span<const std::uint8_t> data, const std::array<std::uint8_t, N>& signature) {
    // The size test comes first, so std::equal never reads past data shorter than the signature.
    return data.size() >= N && std::equal(signature.begin(), signature.end(), data.begin());
}

// Works around gdk-pixbuf's ICO loader refusing entries stored as PNG
// ("Compressed icons are not supported"), the way most icon files are
// written today: when the largest entry of the icon directory is a PNG, that
// entry goes to the PNG loader. Can go once the ICO loader reads PNG entries.
std::optional<std::span<const std::uint8_t>> largestPngEntry(std::span<const std::uint8_t> ico) {
    auto largest = largestIcoEntry(ico);
    // No value here sends imageFromEncoded on to the ICO loader with the whole file.
    if (!largest || !largest->holdsPng) return std::nullopt;
    return largest->data;
}

// The pixels of a decoded pixbuf as tightly packed 8-bit RGBA.
std::shared_ptr<Image> imageFromPixbuf(GdkPixbuf* decoded) {
    // Owns the converted copy when there is one, and must live as long as `pixbuf` is read. A
    // pixbuf that already has alpha is used as it is, still owned by the caller's loader.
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
    // Copied row by row because source rows may end in padding: at width 3, row 2 is read at 2 *
    // stride and lands at byte 24.
    for (std::size_t row = 0; row < height; ++row)
        std::copy_n(source + row * stride, width * 4, pixels.begin() + static_cast<std::ptrdiff_t>(row * width * 4));
    return std::make_shared<Image>(std::move(pixels), static_cast<std::uint32_t>(width),
                                   static_cast<std::uint32_t>(height));
}

bool withinPixelCap(std::uint64_t width, std::uint64_t height) {
    // Both sides are tested before the product, so the multiplication cannot overflow. 16384 x
    // 2048 is exactly 2^25 and passes; 8192 x 8192 has allowed sides but 2^26 pixels and fails.
    return width <= kMaxImageSide && height <= kMaxImageSide && width * height <= kMaxImagePixels;
}

std::string pixelCapText() {
    return "at most " + std::to_string(kMaxImageSide) + " pixels per side and " + std::to_string(kMaxImagePixels) +
           " pixels in all";
}

// The size a loader read from the image's header, before it set aside
// memory for the pixels.
struct HeaderSize {
    int width = 0;
    int height = 0;
    bool tooLarge = false;
};

// A size of 0 x 0 makes the loader stop before it allocates anything (the
// way gdk-pixbuf's own file-info query stops its loaders).
void refuseLargeImage(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    // `data` is the HeaderSize in decodeAs. Negative sizes count as 0 in the test, since a plain
    // cast to unsigned would make them huge.
    auto* size = static_cast<HeaderSize*>(data);
    *size = {width, height, !withinPixelCap(static_cast<std::uint64_t>(std::max(width, 0)),
                                            static_cast<std::uint64_t>(std::max(height, 0)))};
    if (size->tooLarge) gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// Feeds the whole input to a loader of the named type, so gdk-pixbuf does not choose the format
// itself. refuseLargeImage fills `header` while the loader works, which is why it is read only
// after the close.
Result<std::shared_ptr<Image>> decodeAs(const char* type, std::span<const std::uint8_t> encoded,
                                        const std::string& errorPrefix) {
    GError* raw = nullptr;
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(type, &raw));
    GErrorPtr error(raw);
    if (!loader) return makeError(errorPrefix + (error ? error->message : "no loader for " + std::string(type)));
    HeaderSize header;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(refuseLargeImage), &header);
    // A loader exists, so `raw` is still null here, as GLib requires of an error slot that is
    // passed in.
    bool decoded = gdk_pixbuf_loader_write(loader.get(), encoded.data(), encoded.size(), &raw);
    error.reset(raw);
    // A loader is closed even after a failed write; the first error is the one to tell.
    GError* closeRaw = nullptr;
    // The close stands left of && so that it runs even when the write failed; the other way round,
    // short-circuiting would skip it.
    decoded = gdk_pixbuf_loader_close(loader.get(), &closeRaw) && decoded;
    GErrorPtr closeError(closeRaw);
    // Tested before `decoded`, because a loader stopped by the 0 x 0 size may report an error of
    // its own that would hide the real reason.
    if (header.tooLarge) {
        return makeError(errorPrefix + "the image is " + std::to_string(header.width) + "x" +
                         std::to_string(header.height) + " pixels, larger than the " + pixelCapText() +
                         " the app decodes");
    }
    if (!decoded) {
        const GError* reason = error ? error.get() : closeError.get();
        return makeError(errorPrefix + (reason ? reason->message : "the image is incomplete"));
    }
    // The loader keeps ownership of this pixbuf, so imageFromPixbuf has to copy the pixels before
    // `loader` is released on return.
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
    // Widened before multiplying: in 32 bits, 65536 x 65536 would wrap to 0 and match an empty
    // buffer.
    const std::uint64_t expected = std::uint64_t{width} * height;
    if (pixels != expected) {
        return makeError("The specified dimensions (" + std::to_string(width) + "x" + std::to_string(height) +
                         ") don't match the number of pixels supplied by the `rgba` argument (" +
                         std::to_string(pixels) + "). For those dimensions, the expected pixel count is " +
                         std::to_string(expected) + ".");
    }
    // Needed even though the count matches the buffer: an empty buffer with 20000 x 0 gets this
    // far and is refused for its side, while 0 x 0 passes.
    if (!withinPixelCap(width, height)) {
        return makeError("The specified dimensions (" + std::to_string(width) + "x" + std::to_string(height) +
                         ") are larger than the app takes: " + pixelCapText() + ".");
    }
    return std::make_shared<Image>(std::move(rgba), width, height);
}

Result<std::shared_ptr<Image>> imageFromEncoded(std::span<const std::uint8_t> encoded) {
    // Bounds bytes handed in directly; those from imageFromPath were already limited by the read.
    if (encoded.size() > kMaxImageFileBytes) {
        return makeError(std::string(kProcessFailed) + "the file is larger than the " +
                         std::to_string(kMaxImageFileBytes) + " bytes the app decodes");
    }
    // Only the two formats pages are promised; gdk-pixbuf would take more.
    if (startsWith(encoded, kPngSignature)) return decodeAs("png", encoded, kProcessFailed);
    if (looksLikeIco(encoded)) {
        // The entry is decoded as a PNG but keeps the ICO error prefix, since the page supplied an
        // ICO.
        if (auto png = largestPngEntry(encoded)) return decodeAs("png", *png, kInvalidIcon);
        return decodeAs("ico", encoded, kInvalidIcon);
    }
    return makeError(std::string(kProcessFailed) + "the data is neither a PNG nor an ICO file");
}

std::vector<std::string> imageFolders(const std::string& identifier, const EnvLookup& env) {
    std::vector<std::string> folders;
    // Joining narrows each base to the app's own folder. A base that is not known adds nothing to
    // the list.
    for (const auto& base : {userDataDirectory(env), userCacheDirectory(env)})
        if (base) folders.push_back(joinPath(*base, identifier));
    if (auto resources = programDirectory()) folders.push_back(*resources);
    for (const auto& system : systemDataDirectories(env)) {
        folders.push_back(joinPath(system, "icons"));
        folders.push_back(joinPath(system, "pixmaps"));
    }
    return folders;
}

namespace {

// Guards the pointer only. The list behind it is never edited, just replaced as a whole.
std::mutex g_foldersMutex;
// Starts as an empty list, not null, because imageFromPath dereferences it without a test.
std::shared_ptr<const std::vector<std::string>> g_folders = std::make_shared<std::vector<std::string>>();

// Hands out shared ownership, so a reader keeps its list through a concurrent setImageFolders and
// does not hold the lock while reading files.
std::shared_ptr<const std::vector<std::string>> currentImageFolders() {
    std::lock_guard lock(g_foldersMutex);
    return g_folders;
}

}  // namespace

void setImageFolders(std::vector<std::string> folders) {
    auto shared = std::make_shared<const std::vector<std::string>>(std::move(folders));
    std::lock_guard lock(g_foldersMutex);
    g_folders = std::move(shared);
}

Result<std::shared_ptr<Image>> imageFromPath(const std::string& path) {
    // The temporary shared pointer lives until this full expression ends, so the folder list
    // outlasts the read.
    auto contents = readFileWithin(path, *currentImageFolders(), kMaxImageFileBytes);
    if (!contents) return makeError(kImagePathRefused);
    return imageFromEncoded({reinterpret_cast<const std::uint8_t*>(contents->data()), contents->size()});
}

Result<ImageArgument> decodeImageArgument(const nlohmann::json& value) {
    if (value.is_number()) {
        // A failed conversion, here or in the branches below, falls through to the one error at
        // the end.
        if (auto rid = decodeJson<std::uint32_t>(value)) return ImageArgument{ImageId{*rid}};
    } else if (value.is_array()) {
        if (auto bytes = decodeByteList(value)) return ImageArgument{EncodedImage{std::move(*bytes)}};
    } else if (value.is_string()) {
        return ImageArgument{ImagePath{value.get<std::string>()}};
    } else if (value.is_object()) {
        const auto rgba = value.find("rgba");
        const auto width = value.find("width");
        const auto height = value.find("height");
        // Extra keys are ignored. Whether the sizes fit the pixels is left to imageFromRgba: three
        // bytes with 1 x 1 are accepted here and fail there.
        if (rgba != value.end() && width != value.end() && height != value.end()) {
            auto pixels = decodeByteList(*rgba);
            auto w = decodeJson<std::uint32_t>(*width);
            auto h = decodeJson<std::uint32_t>(*height);
            if (pixels && w && h) return ImageArgument{RgbaObject{std::move(*pixels), *w, *h}};
        }
    }
    return makeError(kNoVariant);
}

// Takes the argument by value so that a large pixel buffer can be moved into the image.
Result<std::shared_ptr<const Image>> resolveImage(ImageArgument argument, const ResourceTable& table) {
    // The result of each branch, widened to the const pointer.
    const auto shared = [](Result<std::shared_ptr<Image>> made) -> Result<std::shared_ptr<const Image>> {
        if (!made) return std::move(made).takeError();
        return std::shared_ptr<const Image>(std::move(*made));
    };
    if (auto* id = std::get_if<ImageId>(&argument)) return shared(table.get<Image>(id->rid));
    if (auto* encoded = std::get_if<EncodedImage>(&argument)) return shared(imageFromEncoded(encoded->bytes));
    if (auto* path = std::get_if<ImagePath>(&argument)) return shared(imageFromPath(path->path));
    // The other three forms have returned by now, so the variant holds an RgbaObject.
    auto& object = std::get<RgbaObject>(argument);
    return shared(imageFromRgba(std::move(object.rgba), object.width, object.height));
}

}  // namespace kivo
