/*
 * Checks the table that hands out numeric ids for shared objects: typed lookup, release and unique
 * ids. The fake resources stand for two unrelated kinds, and one of them counts its destructions,
 * which shows when the last owner lets go. A failed lookup or close is expected to name the id in
 * its error.
 */
#include "core/resources.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace kivo {
namespace {

struct FakeImage : Resource {
    // The counter is optional and belongs to the test, so it must outlive every object that points
    // to it.
    explicit FakeImage(int* released = nullptr) : released(released) {}
    ~FakeImage() override {
        if (released) ++*released;
    }
    int* released;
};
struct FakeMenu : Resource {};

// Both kinds are asked for under each id, so a valid id with the wrong type must fail exactly as
// an unknown one does.
TEST(ResourceTable, KindIsCheckedOnEveryLookup) {
    ResourceTable table;
    const auto image = table.add(std::make_shared<FakeImage>());
    const auto menu = table.add(std::make_shared<FakeMenu>());
    EXPECT_NE(image, menu);
    EXPECT_NE(image, 0u);

    struct Case {
        const char* name;
        std::uint32_t rid;
        bool asImage, asMenu;
    } cases[] = {
        {"image", image, true, false},
        {"menu", menu, false, true},
        {"unknown id", 4242, false, false},
    };
    for (const auto& c : cases) {
        auto asImage = table.get<FakeImage>(c.rid);
        auto asMenu = table.get<FakeMenu>(c.rid);
        EXPECT_EQ(static_cast<bool>(asImage), c.asImage) << c.name;
        EXPECT_EQ(static_cast<bool>(asMenu), c.asMenu) << c.name;
        const std::string invalid = "The resource id " + std::to_string(c.rid) + " is invalid.";
        if (!asImage) {
            EXPECT_EQ(asImage.error(), invalid) << c.name;
        }
        if (!asMenu) {
            EXPECT_EQ(asMenu.error(), invalid) << c.name;
        }
    }
}

TEST(ResourceTable, CloseReleasesOnceAndClearReleasesAll) {
    int released = 0;
    ResourceTable table;
    const auto a = table.add(std::make_shared<FakeImage>(&released));
    table.add(std::make_shared<FakeImage>(&released));
    table.add(std::make_shared<FakeImage>(&released));

    EXPECT_TRUE(table.close(a));
    // The table was the only owner, so closing the id destroys the object at once.
    EXPECT_EQ(released, 1);
    auto again = table.close(a);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "The resource id " + std::to_string(a) + " is invalid.");
    EXPECT_FALSE(table.get<FakeImage>(a));

    // A command still holding an object keeps it alive past the table.
    auto held = table.get<FakeImage>(a + 1);
    // `a + 1` is the second image, which relies on ids being handed out one after another.
    ASSERT_TRUE(held);
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(released, 2);
    // Replacing the result with an error drops the last pointer. The count goes from 1 after the
    // close to 2 after clear(), which frees the third image, and to 3 here.
    held = makeError("dropped");
    EXPECT_EQ(released, 3);

    // Ids are not handed out again after a close.
    EXPECT_GT(table.add(std::make_shared<FakeMenu>()), a + 2);
}

TEST(ResourceTable, IdsStayUniqueAcrossThreads) {
    ResourceTable table;
    constexpr int kThreads = 8, kEach = 500;
    // Sized before the threads start, so each one appends to its own list and the lists need no
    // lock.
    std::vector<std::vector<std::uint32_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const auto rid = table.add(std::make_shared<FakeMenu>());
                ids[t].push_back(rid);
                // Closes ids 0, 3, 6 and so on of each thread's run while others are adding; an id
                // reused after a close would appear twice.
                if (i % 3 == 0) {
                    EXPECT_TRUE(table.close(rid));
                }
            }
        });
    for (auto& thread : threads) thread.join();
    // A set drops duplicates, so it reaches 8 * 500 = 4000 entries only if no id was given twice.
    // The lists are read after the joins, when nothing writes to them.
    std::set<std::uint32_t> all;
    for (const auto& list : ids) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace kivo
