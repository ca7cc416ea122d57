/*
 * Checks that pixbufFromRgba() accepts only positive dimensions that match the byte count, and
 * that the pixbuf it returns has its own copy of the pixels.
 */
#include "core/pixbuf.h"

#include <gtest/gtest.h>

#include <vector>

namespace kivo {
namespace {

TEST(PixbufFromRgba, SizeMustMatchAndPixelsAreCopied) {
    // 2 * 3 * 4 = 24 bytes, which also fit 3 x 2. Zero width comes with 0 bytes, so the count
    // matches and only the rule on dimensions refuses it.
    std::vector<unsigned char> pixels(2 * 3 * 4, 0x40);
    struct Case {
        const char* name;
        int width, height;
        std::size_t bytes;
        bool made;
    } cases[] = {
        {"2x3", 2, 3, pixels.size(), true},
        {"too few bytes", 2, 3, pixels.size() - 1, false},
        {"width and height swapped still fit", 3, 2, pixels.size(), true},
        {"zero width", 0, 3, 0, false},
        {"negative height", 2, -3, pixels.size(), false},
    };
    for (const auto& c : cases) {
        auto pixbuf = pixbufFromRgba({{pixels.data(), c.bytes}, c.width, c.height});
        EXPECT_EQ(pixbuf != nullptr, c.made) << c.name;
        if (!pixbuf) continue;
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf.get()), c.width) << c.name;
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf.get())) << c.name;
    }

    // Page images do not outlive the call that brought them.
    auto pixbuf = pixbufFromRgba({{pixels.data(), pixels.size()}, 2, 3});
    ASSERT_TRUE(pixbuf);
    // Overwrites the source in place; a pixbuf that shared this memory would now read 0xFF.
    pixels.assign(pixels.size(), 0xFF);
    EXPECT_EQ(gdk_pixbuf_read_pixels(pixbuf.get())[0], 0x40);
}

}  // namespace
}  // namespace kivo
