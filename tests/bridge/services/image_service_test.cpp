// The image commands as the page calls them: images kept in the caller's
// resource table, read back, and released through the resources service.
#include "bridge/services/image_service.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>

#include "bridge/services/resources_service.h"
#include "core/gobject_ptr.h"
#include "core/image.h"
#include "service_fixture.h"
#include "support/temp_folder.h"

namespace kivo {
namespace {

using nlohmann::json;
using testing::Caller;
using testing::PageAnswer;
using testing::ServiceFixture;

// The empty braces stand for the end-of-stream iterator. If the file can't be opened the result is
// empty, and the mistake shows up only later, as a decoding error in the case that uses it.
Bytes fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// The id an answer carries; fails the test for any other answer.
std::uint32_t ridOf(const PageAnswer& answer) {
    EXPECT_EQ(answer.kind, PageAnswer::Kind::Value) << ::testing::PrintToString(answer);
    // Returns 0 for anything but an unsigned number, because asking a JSON value of another type
    // for an integer would throw and hide the failure just recorded.
    return answer.value.is_number_unsigned() ? answer.value.get<std::uint32_t>() : 0;
}

// The environment as a map, for services that take an EnvLookup.
EnvLookup imageTestEnvironment(std::map<std::string, std::string, std::less<>> values) {
    // The map is moved into the lambda, so the lookup owns its values and can outlive the call
    // that made it. The map's transparent comparison lets `find` take the string view without
    // building a string.
    return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(name);
        // A name that is not in the map counts as unset, which differs from a variable set to an
        // empty text.
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

// The product icons as a system icon folder: the source tree as a data dir
// has them in icons/.
class ImageCommands : public ::testing::Test {
protected:
    ServiceFixture f;
    // Paths are read only from permitted folders. The system data dir makes `icons/` under the
    // source tree one of them, without which the path cases below would be refused. `HOME` points
    // to a place that doesn't exist, so the folders of whoever runs the tests play no part.
    std::shared_ptr<ImageService> image = f.add(std::make_shared<ImageService>(
        imageTestEnvironment({{"HOME", "/nonexistent"}, {"XDG_DATA_DIRS", KIVO_SOURCE_DIR}})));
    std::shared_ptr<ResourcesService> resources = f.add(std::make_shared<ResourcesService>());
};

TEST_F(ImageCommands, MadeImagesAreReadBack) {
    // Three pixels of four bytes each, with no two bytes alike, so swapped channels or pixels
    // would show in the comparison.
    const Bytes pixels{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::string png = KIVO_SOURCE_DIR "/icons/32x32.png";
    const std::string ico = KIVO_SOURCE_DIR "/icons/icon.ico";
    auto reference = imageFromPath(png);
    ASSERT_TRUE(reference) << reference.error();
    // This PNG is 256 x 256, the size expected from the ICO. The ICO cases thus check that the
    // largest picture in the icon is chosen and decoded to the same pixels.
    auto largestIcon = imageFromPath(KIVO_SOURCE_DIR "/icons/128x128@2x.png");
    ASSERT_TRUE(largestIcon) << largestIcon.error();

    struct Case {
        const char* name;
        const char* command;
        json args;
        json size;
        Bytes rgba;
    } cases[] = {
        {"new", "new", {{"rgba", pixels}, {"width", 3}, {"height", 1}}, {{"width", 3}, {"height", 1}}, pixels},
        {"new, empty", "new", {{"rgba", json::array()}, {"width", 0}, {"height", 0}}, {{"width", 0}, {"height", 0}}, {}},
        {"PNG bytes", "from_bytes", {{"bytes", fileBytes(png)}}, {{"width", 32}, {"height", 32}}, (*reference)->pixels()},
        {"PNG path", "from_path", {{"path", png}}, {{"width", 32}, {"height", 32}}, (*reference)->pixels()},
        {"ICO bytes", "from_bytes", {{"bytes", fileBytes(ico)}}, {{"width", 256}, {"height", 256}},
         (*largestIcon)->pixels()},
        {"ICO path", "from_path", {{"path", ico}}, {{"width", 256}, {"height", 256}}, (*largestIcon)->pixels()},
    };
    // Each image is read back only through the id its command returned, so the cases test both the
    // decoding and the keeping in the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rid = ridOf(f.invoke(*image, c.command, c.args));
        EXPECT_EQ(f.invoke(*image, "size", {{"rid", rid}}), PageAnswer::of(c.size));
        EXPECT_EQ(f.invoke(*image, "rgba", {{"rid", rid}}), PageAnswer::raw(c.rgba));
    }
    // Nothing is closed above, so there must be exactly one entry per case. More would mean that
    // reading an image adds one.
    EXPECT_EQ(f.host.resources("main")->size(), std::size(cases));
}

TEST_F(ImageCommands, Refusals) {
    // The length is judged before the dimensions: 15 bytes don't fit the 1 x 1 given either, yet
    // this is the text expected.
    const std::string divisible =
        "The length of the `rgba` argument (15) isn't divisible by 4, making it impossible to interpret as 32bpp "
        "RGBA pixels.";
    // Here the length is fine, 12 / 4 = 3 pixels, and only the product 2 x 2 = 4 disagrees with
    // it.
    const std::string dimensions =
        "The specified dimensions (2x2) don't match the number of pixels supplied by the `rgba` argument (3). For "
        "those dimensions, the expected pixel count is 4.";
    // `README.md` lies in a permitted folder, so its row gets past the path check and fails in the
    // decoder, with the same text as the three stray bytes. Text in place of a byte list is
    // refused as a wrong type and is not decoded.
    struct Call {
        const char* command;
        json args;
        PageAnswer answer;
    } calls[] = {
        {"new", {{"rgba", Bytes(15)}, {"width", 1}, {"height", 1}}, PageAnswer::error(divisible)},
        {"new", {{"rgba", Bytes(12)}, {"width", 2}, {"height", 2}}, PageAnswer::error(dimensions)},
        {"new", {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}},
         PageAnswer::error("invalid args `rgba` for command `new`: invalid value: integer `256`, expected u8")},
        {"new", {{"rgba", Bytes(4)}, {"height", 1}},
         PageAnswer::error("invalid args `width` for command `new`: command new missing required key width")},
        {"new", {{"rgba", Bytes(4)}, {"width", 1}, {"height", -1}},
         PageAnswer::error("invalid args `height` for command `new`: invalid value: integer `-1`, expected u32")},
        {"from_bytes", {{"bytes", {1, 2, 3}}},
         PageAnswer::error("failed to process image: the data is neither a PNG nor an ICO file")},
        {"from_bytes", {{"bytes", "iVBORw0KGgo="}},
         PageAnswer::error("invalid args `bytes` for command `from_bytes`: invalid type: string \"iVBORw0KGgo=\", "
                           "expected a sequence")},
        {"from_path", {{"path", KIVO_SOURCE_DIR "/icons/README.md"}},
         PageAnswer::error("failed to process image: the data is neither a PNG nor an ICO file")},
        {"rgba", {{"rid", 77}}, PageAnswer::error("The resource id 77 is invalid.")},
        {"size", {{"rid", 77}}, PageAnswer::error("The resource id 77 is invalid.")},
        {"size", json::object(),
         PageAnswer::error("invalid args `rid` for command `size`: command size missing required key rid")},
    };
    // Every row runs even if an earlier one fails, and the message shows the command with its
    // arguments.
    for (const auto& c : calls) EXPECT_EQ(f.invoke(*image, c.command, c.args), c.answer) << c.command << " " << c.args;
    EXPECT_EQ(f.host.resources("main")->size(), 0u) << "nothing is kept from a refused call";
}

TEST_F(ImageCommands, ImagesBelongToTheCallersWebviewUntilClosed) {
    const auto rid = ridOf(f.invoke(*image, "new", {{"rgba", Bytes(4, 9)}, {"width", 1}, {"height", 1}}));
    const std::string invalid = "The resource id " + std::to_string(rid) + " is invalid.";

    // Another web view's page cannot read it.
    f.host.resourceTables["other"] = std::make_shared<ResourceTable>();
    // This caller has a table of its own, which is empty. The answer is the one for an unknown id,
    // so it doesn't reveal that another web view holds an image under that number.
    const Caller other{"other", "main", "document-2", {}};
    EXPECT_EQ(f.invoke(*image, "size", {{"rid", rid}}, other), PageAnswer::error(invalid));

    // An id of another kind is not an image.
    struct Thing : Resource {};
    // This id is valid in the caller's table, so the refusal can come only from the type of the
    // object behind it.
    const auto thing = f.host.resources("main")->add(std::make_shared<Thing>());
    EXPECT_EQ(f.invoke(*image, "rgba", {{"rid", thing}}),
              PageAnswer::error("The resource id " + std::to_string(thing) + " is invalid."));

    EXPECT_EQ(f.invoke(*resources, "close", {{"rid", rid}}), PageAnswer::of(nullptr));
    EXPECT_EQ(f.invoke(*resources, "close", {{"rid", rid}}), PageAnswer::error(invalid));
    // After closing, the image service must find nothing either, which shows that both services
    // work on the same table.
    EXPECT_EQ(f.invoke(*image, "rgba", {{"rid", rid}}), PageAnswer::error(invalid));
}

// A fresh folder tree standing for the user's folders: the app's data and
// cache folders, a system data dir, and a place outside all of them.
class ImagePathFolders {
public:
    // The folder names in the constructor spell out this same text, and the `ImagePaths` fixture
    // gives it to the host as the app's identifier. All of them have to change together.
    static constexpr const char* kIdentifier = "chat.kivo.test";

    // `data/chat.kivo.test-other` begins with the name of the app's own folder, so a check that
    // merely compared the start of the path text would wrongly accept it.
    ImagePathFolders() {
        for (const char* folder : {"data/chat.kivo.test", "cache/chat.kivo.test", "system/icons/hicolor",
                                   "system/pixmaps", "outside", "data/chat.kivo.test-other"})
            std::filesystem::create_directories(path(folder));
    }
    // `relative` must not begin with a slash: joining an absolute path replaces the root, and the
    // result would lie outside the temporary tree.
    std::string path(const std::string& relative) const { return (root_.path() / relative).string(); }
    // Every variable points into the tree, so no result depends on the real user's folders. `home`
    // is never created, since data and cache have variables of their own.
    EnvLookup environment() const {
        return imageTestEnvironment({{"HOME", path("home")},
                                     {"XDG_DATA_HOME", path("data")},
                                     {"XDG_CACHE_HOME", path("cache")},
                                     {"XDG_DATA_DIRS", path("system")}});
    }

private:
    TempFolder root_{"image-paths"};
};

Bytes blankPng(int width, int height) {
    // Asks for an alpha channel and 8 bits per sample, so the fill colour is read as RGBA and its
    // last byte, `ff`, makes the picture opaque.
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height));
    gdk_pixbuf_fill(pixbuf.get(), 0x336699ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    // The first null declines error details and the second ends the variable list of save options,
    // so both are needed.
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr));
    // The buffer was allocated by GLib and belongs to the caller. Wrapping it before the copy
    // frees it when the function returns.
    GCharPtr owned(buffer);
    return Bytes(buffer, buffer + size);
}

// A PNG whose header claims `width` x `height` over the pixel data of a
// 1 x 1 image: what a decompression bomb shows the decoder first.
Bytes pngClaimingSize(std::uint32_t width, std::uint32_t height) {
    // Starts from a well-formed 1 x 1 image, so apart from the claimed size everything in it is as
    // a decoder expects.
    Bytes png = blankPng(1, 1);
    const auto putBigEndian = [&](std::size_t at, std::uint32_t value) {
        // Writes the highest byte first, as PNG requires: 40000 is 0x9C40 and becomes 00 00 9C 40.
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    };
    // IHDR: length at 8, type at 12, width and height at 16 and 20, and the
    // CRC of type and data at 29.
    putBigEndian(16, width);
    putBigEndian(20, height);
    // Has to come after both sizes are written, because the checksum covers them: 4 bytes of type
    // and 13 of data make 17, starting at 12. With a stale checksum a decoder could reject the
    // header as damaged before it considers the size.
    putBigEndian(29, static_cast<std::uint32_t>(crc32(crc32(0, nullptr, 0), png.data() + 12, 17)));
    return png;
}

// Leaves `image` null, because the service takes its environment from `folders` and each test
// creates it for itself before the first call.
class ImagePaths : public ::testing::Test {
protected:
    // Runs before the test body creates the service, so the identifier is in place by then.
    ImagePaths() { f.host.identityValue.identifier = ImagePathFolders::kIdentifier; }

    // Copies the product's 32 x 32 icon to `relative`.
    std::string placeIcon(const std::string& relative) {
        const std::string target = folders.path(relative);
        // `copy_file` throws if the target exists or its folder is missing, so each path can be
        // filled only once and only inside a folder made beforehand.
        std::filesystem::copy_file(KIVO_SOURCE_DIR "/icons/32x32.png", target);
        return target;
    }

    ImagePathFolders folders;
    ServiceFixture f;
    std::shared_ptr<ImageService> image;
};

TEST_F(ImagePaths, OnlyRegularFilesInTheAppsAndTheSystemsIconFolders) {
    // The service is made while the folders are still empty, so its answers can't rest on a list
    // of files taken at the start.
    image = f.add(std::make_shared<ImageService>(folders.environment()));
    const std::string data = folders.path("data/chat.kivo.test");
    placeIcon("data/chat.kivo.test/icon.png");
    placeIcon("cache/chat.kivo.test/icon.png");
    placeIcon("system/icons/hicolor/icon.png");
    placeIcon("system/pixmaps/icon.png");
    placeIcon("outside/icon.png");
    placeIcon("data/icon.png");
    placeIcon("data/chat.kivo.test-other/icon.png");
    // Needed for the case `sub/../icon.png`, since the system resolves `..` only through a folder
    // that exists.
    std::filesystem::create_directories(data + "/sub");
    std::filesystem::create_symlink(data + "/icon.png", data + "/link-inside.png");
    // The link itself sits in a permitted folder and only its target doesn't, so the decision has
    // to be made on the resolved path.
    std::filesystem::create_symlink(folders.path("outside/icon.png"), data + "/link-outside.png");
    std::filesystem::create_symlink(folders.path("outside"), data + "/folder-outside");
    std::filesystem::create_symlink("/dev/zero", data + "/zero.png");
    // Nobody ever writes to this FIFO, so a plain blocking open for reading would hang the test.
    // The ASSERT matters too: if the FIFO were not created, its case would be refused merely as
    // missing and would prove nothing.
    ASSERT_EQ(mkfifo((data + "/fifo.png").c_str(), 0600), 0);
    // Sparse files of zeros, which take no room on disk.
    for (auto [name, size] : {std::pair{"/huge.png", kMaxImageFileBytes + 1}, {"/at-the-cap.png", kMaxImageFileBytes}}) {
        // The temporary stream is closed at the end of this statement, so the file exists with its
        // one byte when `resize_file`, which needs an existing file, extends it.
        std::ofstream(data + name).put('\0');
        std::filesystem::resize_file(data + name, size);
    }

    // The size of the placed icon, which is what the loop below compares after a successful read.
    const auto read = PageAnswer::of({{"width", 32}, {"height", 32}});
    // One text serves for every refused path, whether missing, outside, too big or not a regular
    // file, so the page can't tell from the answer whether a file exists.
    const auto refused = PageAnswer::error(kImagePathRefused);
    // The two large files mark the limit. The one of exactly the cap is read and fails only in the
    // decoder, because it holds nothing but zeros, while one byte more is refused as a path. In
    // the same way `..` is accepted as long as the resolved path stays inside and refused once it
    // leaves.
    struct Case {
        const char* name;
        std::string path;
        PageAnswer answer;
    } cases[] = {
        {"the app's data folder", data + "/icon.png", read},
        {"the app's cache folder", folders.path("cache/chat.kivo.test/icon.png"), read},
        {"a system icon folder", folders.path("system/icons/hicolor/icon.png"), read},
        {"a system pixmaps folder", folders.path("system/pixmaps/icon.png"), read},
        {"a link inside to inside", data + "/link-inside.png", read},
        {".. that stays inside", data + "/sub/../icon.png", read},
        {"a file of exactly the cap", data + "/at-the-cap.png",
         PageAnswer::error("failed to process image: the data is neither a PNG nor an ICO file")},
        {"outside every folder", folders.path("outside/icon.png"), refused},
        {"the user's data folder, not the app's", folders.path("data/icon.png"), refused},
        {"a folder whose name only starts alike", folders.path("data/chat.kivo.test-other/icon.png"), refused},
        {"a link inside leading outside", data + "/link-outside.png", refused},
        {"a folder link leading outside", data + "/folder-outside/icon.png", refused},
        {".. out of the folder", data + "/../../outside/icon.png", refused},
        {"relative", "data/chat.kivo.test/icon.png", refused},
        {"a FIFO", data + "/fifo.png", refused},
        {"/dev/zero", "/dev/zero", refused},
        {"a link to /dev/zero", data + "/zero.png", refused},
        {"a folder", data + "/sub", refused},
        {"missing", data + "/missing.png", refused},
        {"missing outside", folders.path("outside/missing.png"), refused},
        {"too big", data + "/huge.png", refused},
        {"empty", "", refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = f.invoke(*image, "from_path", {{"path", c.path}});
        // A successful answer holds an id the table can't know in advance, so it is exchanged for
        // the image's size. Errors are compared as they came.
        if (answer.kind == PageAnswer::Kind::Value)
            answer = f.invoke(*image, "size", {{"rid", answer.value}});
        EXPECT_EQ(answer, c.answer);
    }
}

TEST_F(ImageCommands, PixelCaps) {
    // Follows directly after the dimensions in each message, hence the leading space. The total of
    // 33554432 equals 8192 x 4096.
    const std::string over = " pixels, larger than the at most 16384 pixels per side and 33554432 pixels in all "
                             "the app decodes";
    // 40000 x 40000 is 1.6 billion pixels, over both limits, although the data itself stays as
    // small as a 1 x 1 image.
    const Bytes bomb = pngClaimingSize(40000, 40000);
    const Bytes icoBomb = [&] {
        // Fourteen bytes followed by two four-byte numbers, the length of the PNG and its offset.
        // 14 + 8 = 22 is therefore where the PNG begins, and any byte added here would have to be
        // added to that offset.
        Bytes ico{0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0};
        // Writes the lowest byte first, the reverse of the order used in a PNG.
        for (std::uint32_t v : {static_cast<std::uint32_t>(bomb.size()), 22u})
            for (int i = 0; i < 4; ++i) ico.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        ico.insert(ico.end(), bomb.begin(), bomb.end());
        return ico;
    }();
    // Each limit is tested alone. 16385 x 1 breaks only the side limit. 8192 x 4097 keeps both
    // sides within it but is one row of 8192 pixels over the total. With `new`, a height of 0
    // makes the empty pixel list fit, so 16385 can fail only for its side, and 16384 passes.
    struct Case {
        const char* name;
        const char* command;
        json args;
        std::string error;  // empty: made
    } cases[] = {
        {"a PNG claiming 40000 x 40000", "from_bytes", {{"bytes", bomb}},
         "failed to process image: the image is 40000x40000" + over},
        {"an ICO holding that PNG", "from_bytes", {{"bytes", icoBomb}}, "invalid icon: the image is 40000x40000" + over},
        {"one side too long", "from_bytes", {{"bytes", pngClaimingSize(16385, 1)}},
         "failed to process image: the image is 16385x1" + over},
        {"one pixel too many", "from_bytes", {{"bytes", pngClaimingSize(8192, 4097)}},
         "failed to process image: the image is 8192x4097" + over},
        {"2048 x 2048", "from_bytes", {{"bytes", blankPng(2048, 2048)}}, ""},
        {"pixels of a side too long", "new", {{"rgba", json::array()}, {"width", 16385}, {"height", 0}},
         "The specified dimensions (16385x0) are larger than the app takes: at most 16384 pixels per side and "
         "33554432 pixels in all."},
        {"pixels of a side at the cap", "new", {{"rgba", json::array()}, {"width", 16384}, {"height", 0}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = f.invoke(*image, c.command, c.args);
        if (c.error.empty()) {
            // Only the kind is checked, since the id in the answer is of no interest here.
            EXPECT_EQ(answer.kind, PageAnswer::Kind::Value) << ::testing::PrintToString(answer);
        } else {
            EXPECT_EQ(answer, PageAnswer::error(c.error));
        }
    }
}

}  // namespace
}  // namespace kivo
