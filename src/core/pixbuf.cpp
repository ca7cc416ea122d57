/*
 * Checks an image's dimensions against its byte count, then wraps a copy as a GdkPixbuf.
 */
#include "core/pixbuf.h"

namespace kivo {

GObjectPtr<GdkPixbuf> pixbufFromRgba(const RgbaImage& image) {
    // Signs are tested first, since a negative side would become huge when cast to size_t.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4)
        return nullptr;
    GBytesPtr bytes(g_bytes_new(image.pixels.data(), image.pixels.size()));
    return GObjectPtr<GdkPixbuf>(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                           image.height, image.width * 4));
}

}  // namespace kivo
