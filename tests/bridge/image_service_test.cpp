// The image commands as the page calls them: images kept in the caller's
// resource table, read back, and released through the resources service.
#include "bridge/image_service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

#include "bridge/resources_service.h"
#include "core/image.h"
#include "service_fixture.h"

namespace kivo {
namespace {

using nlohmann::json;
using testing::Caller;
using testing::PageAnswer;
using testing::ServiceFixture;

// Reads in binary mode so the bytes arrive unchanged. A path that can't be opened gives an empty
// result instead of an error, because the iterator over the failed stream is already at its end.
Bytes fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

// The id an answer carries; fails the test for any other answer.
std::uint32_t ridOf(const PageAnswer& answer) {
    // This is an EXPECT because the ASSERT macros return without a value and so don't compile in a
    // function that returns one. The failure is recorded and the test carries on.
    EXPECT_EQ(answer.kind, PageAnswer::Kind::Value) << ::testing::PrintToString(answer);
    // The type check comes first because `get` throws on a JSON value that is not a number. Error
    // answers therefore give 0 and the caller can go on.
    return answer.value.is_number_unsigned() ? answer.value.get<std::uint32_t>() : 0;
}

// GoogleTest builds a new fixture for each test, so counts of the resource table cover one test
// only. `f` must stay declared first, since the initialisers of both services call `f.add`.
class ImageCommands : public ::testing::Test {
protected:
    ServiceFixture f;
    std::shared_ptr<ImageService> image = f.add(std::make_shared<ImageService>());
    std::shared_ptr<ResourcesService> resources = f.add(std::make_shared<ResourcesService>());
};

TEST_F(ImageCommands, MadeImagesAreReadBack) {
    // Twelve bytes at four per pixel make three pixels, which the first case passes as 3 x 1.
    const Bytes pixels{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::string png = KIVO_SOURCE_DIR "/icons/32x32.png";
    const std::string ico = KIVO_SOURCE_DIR "/icons/icon.ico";
    auto reference = imageFromPath(png);
    ASSERT_TRUE(reference) << reference.error();
    // The ICO cases expect 256 x 256 and exactly these pixels, so the icon's largest picture has
    // to be the one decoded, and it has to match this PNG.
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
    // Every case goes through the same path: make the image, take its id from the answer, then ask
    // for size and pixels by that id. The pixels are expected as a raw answer, not as a JSON
    // value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rid = ridOf(f.invoke(*image, c.command, c.args));
        EXPECT_EQ(f.invoke(*image, "size", {{"rid", rid}}), PageAnswer::of(c.size));
        EXPECT_EQ(f.invoke(*image, "rgba", {{"rid", rid}}), PageAnswer::raw(c.rgba));
    }
    // Six cases leave six entries: each call that makes an image adds one, and reading its size or
    // pixels neither removes nor adds any.
    EXPECT_EQ(f.host.resources("main")->size(), std::size(cases));
}

TEST_F(ImageCommands, Refusals) {
    // 15 leaves a remainder of 3 when divided by 4. The call also gives 1 x 1, which 15 bytes
    // would not fit either, so this text shows that divisibility is checked before the dimensions.
    const std::string divisible =
        "The length of the `rgba` argument (15) isn't divisible by 4, making it impossible to interpret as 32bpp "
        "RGBA pixels.";
    // 12 bytes are 3 whole pixels, which passes the first check, but 2 x 2 needs 4.
    const std::string dimensions =
        "The specified dimensions (2x2) don't match the number of pixels supplied by the `rgba` argument (3). For "
        "those dimensions, the expected pixel count is 4.";
    // The rows cover wrong pixel counts, values outside u8 and u32, missing keys, data that can't
    // be decoded and unknown ids. Answers are compared whole, so a changed wording fails here too.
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
    for (const auto& c : calls) EXPECT_EQ(f.invoke(*image, c.command, c.args), c.answer) << c.command << " " << c.args;
    EXPECT_EQ(f.host.resources("main")->size(), 0u) << "nothing is kept from a refused call";
}

TEST_F(ImageCommands, ImagesBelongToTheCallersWebviewUntilClosed) {
    // `Bytes(4, 9)` is four bytes of value 9, one pixel, and not the two bytes 4 and 9 that braces
    // would give.
    const auto rid = ridOf(f.invoke(*image, "new", {{"rgba", Bytes(4, 9)}, {"width", 1}, {"height", 1}}));
    const std::string invalid = "The resource id " + std::to_string(rid) + " is invalid.";

    // Another web view's page cannot read it.
    f.host.resourceTables["other"] = std::make_shared<ResourceTable>();
    // Only the web view differs here, the window is still `main`. The lookup must therefore go by
    // web view, and the table registered for `other` is empty.
    const Caller other{"other", "main", "document-2", {}};
    EXPECT_EQ(f.invoke(*image, "size", {{"rid", rid}}, other), PageAnswer::error(invalid));

    // An id of another kind is not an image.
    struct Thing : Resource {};
    // Added straight to the caller's own table, so the id exists there and only its type can make
    // the image command refuse it.
    const auto thing = f.host.resources("main")->add(std::make_shared<Thing>());
    EXPECT_EQ(f.invoke(*image, "rgba", {{"rid", thing}}),
              PageAnswer::error("The resource id " + std::to_string(thing) + " is invalid."));

    // The first close answers null and drops the entry. The same id must then fail both for a
    // second close and for the image command, with the text used for an id that never existed.
    EXPECT_EQ(f.invoke(*resources, "close", {{"rid", rid}}), PageAnswer::of(nullptr));
    EXPECT_EQ(f.invoke(*resources, "close", {{"rid", rid}}), PageAnswer::error(invalid));
    EXPECT_EQ(f.invoke(*image, "rgba", {{"rid", rid}}), PageAnswer::error(invalid));
}

}  // namespace
}  // namespace kivo
