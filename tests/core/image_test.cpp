/*
 * Checks how an image named by a page becomes RGBA pixels, and the error text when it cannot. The
 * input is mostly made here: a small pattern of pixels is encoded as PNG or ICO by gdk-pixbuf, and
 * the code under test must give the same bytes back. The last tests follow the page's argument in
 * its two stages: decodeImageArgument() sorts a JSON value into one of four forms, and
 * resolveImage() turns a form into an image, looking ids up in a resource table. Tests that read
 * image files by path call setImageFolders() first.
 */
#include "core/image.h"

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>
#include <vector>

#include "core/gobject_ptr.h"

namespace kivo {
namespace {

// The single message expected for every JSON value that fits none of the four forms, whatever is
// wrong with it.
const std::string kNoVariant = "data did not match any variant of untagged enum JsImage";

// 3 x 2 pixels, each byte telling its place, so that a swapped channel, a
// lost row or a row read with the wrong stride shows.
Bytes samplePixels() {
    Bytes pixels;
    // Pixel 4, the middle of the second row, becomes 14, 104, 204, 128. Alpha alternates between
    // 128 and 255, so a decoder that drops alpha or multiplies the colours by it gives different
    // bytes.
    for (std::uint8_t i = 0; i < 6; ++i) {
        const std::uint8_t alpha = i % 2 ? 255 : 128;
        pixels.insert(pixels.end(), {static_cast<std::uint8_t>(10 + i), static_cast<std::uint8_t>(100 + i),
                                     static_cast<std::uint8_t>(200 + i), alpha});
    }
    return pixels;
}

// The pixels saved in `format` by gdk-pixbuf itself; `withAlpha` false
// drops the alpha channel (a PNG without one, rows padded to 4 bytes).
Bytes encode(const Bytes& rgba, int width, int height, const char* format, bool withAlpha = true) {
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, withAlpha, 8, width, height));
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    guint8* target = gdk_pixbuf_get_pixels(pixbuf.get());
    const int channels = withAlpha ? 4 : 3;
    // The target row can be longer than its pixels: three pixels of three channels fill 9 bytes of
    // a 12-byte row, hence the stride. The source has no padding and keeps four channels, so its
    // index steps by 4 even when alpha is dropped.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) target[y * stride + x * channels + c] = rgba[(y * width + x) * 4 + c];
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, format, nullptr, nullptr));
    // Owns the buffer that gdk-pixbuf allocated, so it is released only after the returned copy
    // has been made.
    GCharPtr owned(buffer);
    return Bytes(buffer, buffer + size);
}

// An icon file whose only entry is the PNG `png` of the given size.
Bytes icoHoldingPng(const Bytes& png, std::uint8_t width, std::uint8_t height) {
    // The 6-byte file header (type 1 for icon, one entry), then the first 8 bytes of the 16-byte
    // directory entry: width, height, no palette, a reserved zero, one plane, 32 bits per pixel.
    Bytes ico{0, 0, 1, 0, 1, 0, width, height, 0, 0, 1, 0, 32, 0};
    // The entry ends with the length and the offset of the data, both 32-bit little-endian. The
    // PNG starts after 6 + 16 bytes, so the offset is 22, written as 22, 0, 0, 0.
    for (std::uint32_t v : {static_cast<std::uint32_t>(png.size()), 22u})
        for (int i = 0; i < 4; ++i) ico.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    ico.insert(ico.end(), png.begin(), png.end());
    return ico;
}

// The length rule wins over the size rule: 15 bytes for 1 x 1 break both, and the message about
// divisibility is expected. 65536 x 65536 is 2^32, which wraps to 0 in 32 bits, so the count has
// to be computed in a wider type. No bytes for 0 x 0 make a valid, empty image.
TEST(Image, PixelsGivenByThePage) {
    struct Case {
        const char* name;
        std::size_t length;
        std::uint32_t width, height;
        std::string error;  // empty: accepted
    } cases[] = {
        {"15 bytes", 15, 1, 1,
         "The length of the `rgba` argument (15) isn't divisible by 4, making it impossible to interpret as 32bpp "
         "RGBA pixels."},
        {"wrong dimensions", 16, 3, 5,
         "The specified dimensions (3x5) don't match the number of pixels supplied by the `rgba` argument (4). For "
         "those dimensions, the expected pixel count is 15."},
        {"dimensions past 32 bits", 4, 65536, 65536,
         "The specified dimensions (65536x65536) don't match the number of pixels supplied by the `rgba` argument (1). "
         "For those dimensions, the expected pixel count is 4294967296."},
        {"empty", 0, 0, 0, ""},
        {"2 x 1", 8, 2, 1, ""},
    };
    for (const auto& c : cases) {
        auto image = imageFromRgba(Bytes(c.length, 7), c.width, c.height);
        if (c.error.empty()) {
            ASSERT_TRUE(image) << c.name << ": " << image.error();
            EXPECT_EQ((*image)->pixels(), Bytes(c.length, 7)) << c.name;
            EXPECT_EQ((*image)->width(), c.width) << c.name;
        } else {
            ASSERT_FALSE(image) << c.name;
            EXPECT_EQ(image.error(), c.error) << c.name;
        }
    }
}

TEST(Image, EncodedFilesDecodeToTheirPixels) {
    const Bytes rgba = samplePixels();
    Bytes opaque = rgba;
    // A file without alpha must decode as fully opaque, so every fourth byte, from index 3 to 23,
    // is expected to be 255.
    for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    const Bytes png = encode(rgba, 3, 2, "png");
    struct Case {
        const char* name;
        Bytes file;
        Bytes pixels;
    } cases[] = {
        {"PNG with alpha", png, rgba},
        {"PNG without alpha", encode(rgba, 3, 2, "png", false), opaque},
        {"ICO of bitmaps", encode(rgba, 3, 2, "ico"), rgba},
        {"ICO holding a PNG", icoHoldingPng(png, 3, 2), rgba},
    };
    for (const auto& c : cases) {
        auto image = imageFromEncoded(c.file);
        ASSERT_TRUE(image) << c.name << ": " << image.error();
        EXPECT_EQ((*image)->width(), 3u) << c.name;
        EXPECT_EQ((*image)->height(), 2u) << c.name;
        EXPECT_EQ((*image)->pixels(), c.pixels) << c.name;
    }
}

TEST(Image, TheLargestEntryOfTheProductIcon) {
    // Set before either path is read; both files lie in this folder.
    setImageFolders({KIVO_SOURCE_DIR "/icons"});
    auto image = imageFromPath(KIVO_SOURCE_DIR "/icons/icon.ico");
    ASSERT_TRUE(image) << image.error();
    auto reference = imageFromPath(KIVO_SOURCE_DIR "/icons/128x128@2x.png");
    ASSERT_TRUE(reference) << reference.error();
    EXPECT_EQ((*image)->width(), 256u);
    EXPECT_EQ((*image)->height(), 256u);
    // The 256 x 256 entry is that PNG.
    EXPECT_EQ((*image)->pixels(), (*reference)->pixels());
}

// The prefix tells which decoder gave up: an icon reports "invalid icon" even when the broken part
// is the PNG inside it. Only the start of each message is compared, so the detail after it may
// vary.
TEST(Image, FilesThatDoNotDecode) {
    // The cuts below leave enough to recognise the format. 40 bytes of PNG hold the 8-byte
    // signature and the 25-byte header chunk, then end 7 bytes into the next chunk; 30 bytes of
    // ICO hold the 22 bytes of header and directory and only 8 of the bitmap.
    const Bytes png = encode(samplePixels(), 3, 2, "png");
    const Bytes ico = encode(samplePixels(), 3, 2, "ico");
    struct Case {
        const char* name;
        Bytes file;
        std::string errorStart;
    } cases[] = {
        {"empty", {}, "failed to process image: the data is neither a PNG nor an ICO file"},
        {"a GIF", {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "failed to process image: the data is neither"},
        {"cut PNG", Bytes(png.begin(), png.begin() + 40), "failed to process image: "},
        {"cut ICO", Bytes(ico.begin(), ico.begin() + 30), "invalid icon: "},
        {"ICO with a cut PNG", icoHoldingPng(Bytes(png.begin(), png.begin() + 40), 3, 2), "invalid icon: "},
    };
    for (const auto& c : cases) {
        auto image = imageFromEncoded(c.file);
        ASSERT_FALSE(image) << c.name;
        EXPECT_TRUE(image.error().starts_with(c.errorStart)) << c.name << ": " << image.error();
    }
}

TEST(Image, EncodedFilesPastTheCap) {
    Bytes atCap = encode(samplePixels(), 3, 2, "png");
    atCap.resize(kMaxImageFileBytes);  // a PNG with trailing zeros, which decoders ignore
    // The two files differ by one trailing zero, so only the size can explain the refusal. The cap
    // itself, 32 * 1024 * 1024 bytes, is still accepted.
    Bytes pastCap = atCap;
    pastCap.push_back(0);
    EXPECT_TRUE(imageFromEncoded(atCap)) << imageFromEncoded(atCap).error();
    EXPECT_EQ(imageFromEncoded(pastCap).error(),
              "failed to process image: the file is larger than the 33554432 bytes the app decodes");
}

// Sorting judges shape and range, not content: the first four bytes of a PNG count as file bytes
// although they hold no image, while 300 does not fit a byte and matches nothing. Extra members of
// a pixel object are ignored; a missing or negative one rules the form out.
TEST(Image, TheFormsOfTheImageArgument) {
    using nlohmann::json;
    struct Case {
        const char* name;
        json value;
        int form;  // index into ImageArgument; -1: no form matches
    } cases[] = {
        {"resource id", 7, 0},
        {"negative id", -1, -1},
        {"fractional id", 1.5, -1},
        {"file bytes", json::array({137, 80, 78, 71}), 1},
        {"empty byte list", json::array(), 1},
        {"not bytes", json::array({1, 300}), -1},
        {"path", "/usr/share/icons/x.png", 2},
        {"pixels", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}, 3},
        {"pixels with more members", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}, {"scale", 2}}, 3},
        {"pixels without height", {{"rgba", {1, 2, 3, 4}}, {"width", 1}}, -1},
        {"pixels as text", {{"rgba", "AQIDBA=="}, {"width", 1}, {"height", 1}}, -1},
        {"negative width", {{"rgba", json::array()}, {"width", -1}, {"height", 0}}, -1},
        {"empty object", json::object(), -1},
        {"null", nullptr, -1},
        {"boolean", true, -1},
    };
    for (const auto& c : cases) {
        auto form = decodeImageArgument(c.value);
        if (c.form < 0) {
            ASSERT_FALSE(form) << c.name;
            EXPECT_EQ(form.error(), kNoVariant) << c.name;
        } else {
            ASSERT_TRUE(form) << c.name << ": " << form.error();
            // Ties the table to the order of the alternatives in ImageArgument: id, file bytes,
            // path, pixels. Reordering them means renumbering the cases.
            EXPECT_EQ(static_cast<int>(form->index()), c.form) << c.name;
        }
    }
}

TEST(Image, ResolvingEachForm) {
    setImageFolders({KIVO_SOURCE_DIR "/icons"});
    ResourceTable table;
    auto stored = imageFromRgba(samplePixels(), 3, 2);
    ASSERT_TRUE(stored);
    // The table gets its own copy of the pointer, so `stored` can still be compared with what the
    // lookup returns.
    const auto rid = table.add(*stored);
    struct Other : Resource {};
    const auto otherRid = table.add(std::make_shared<Other>());

    auto byId = resolveImage(ImageId{rid}, table);
    ASSERT_TRUE(byId) << byId.error();
    EXPECT_EQ(byId->get(), stored->get()) << "the stored image itself, not a copy";

    // An id that exists but belongs to another kind of resource gives the same message as an id
    // that was never handed out.
    EXPECT_EQ(resolveImage(ImageId{otherRid}, table).error(),
              "The resource id " + std::to_string(otherRid) + " is invalid.");
    EXPECT_EQ(resolveImage(ImageId{999}, table).error(), "The resource id 999 is invalid.");

    auto encoded = resolveImage(EncodedImage{encode(samplePixels(), 3, 2, "png")}, table);
    ASSERT_TRUE(encoded) << encoded.error();
    EXPECT_EQ((*encoded)->pixels(), samplePixels());

    auto fromFile = resolveImage(ImagePath{KIVO_SOURCE_DIR "/icons/32x32.png"}, table);
    ASSERT_TRUE(fromFile) << fromFile.error();
    EXPECT_EQ((*fromFile)->width(), 32u);

    // Pixels that arrive as an argument meet the same length rule, with the same text, as those
    // given to imageFromRgba().
    EXPECT_EQ(resolveImage(RgbaObject{Bytes(15), 1, 1}, table).error(),
              "The length of the `rgba` argument (15) isn't divisible by 4, making it impossible to interpret as "
              "32bpp RGBA pixels.");
    auto pixels = resolveImage(RgbaObject{samplePixels(), 3, 2}, table);
    ASSERT_TRUE(pixels) << pixels.error();
    // The view is read while `pixels` still holds the image it was taken from.
    const RgbaImage view = (*pixels)->rgba();
    EXPECT_EQ(view.width, 3);
    EXPECT_EQ(view.height, 2);
    EXPECT_EQ(Bytes(view.pixels.begin(), view.pixels.end()), samplePixels());
    EXPECT_EQ(table.size(), 2u) << "resolving adds nothing to the table";
}

}  // namespace
}  // namespace kivo
