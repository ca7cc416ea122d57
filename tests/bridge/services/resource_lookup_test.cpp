// Every command that names a resource gives the page the invalid-resource
// text for an id that is not in the calling web view's table: one of another
// kind, one already closed, or any id when the table is gone (the web view
// went away while the call ran). A command that keeps a new resource gets
// "webview not found" then.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/services/image_service.h"
#include "bridge/services/menu_service.h"
#include "bridge/services/resources_service.h"
#include "bridge/services/tray_service.h"
#include "core/resources.h"
#include "core/tray.h"
#include "fake_menu_presenter.h"
#include "fake_tray.h"
#include "service_fixture.h"

namespace kivo {
namespace {

using nlohmann::json;
using testing::Caller;
using testing::PageAnswer;
using testing::ServiceFixture;

// Makes resources of several kinds through the services' own "new" commands, then names them in
// calls that must fail to find them. The fixture registers the image, resources, menu and tray
// services with one host, so ids made by one service can be handed to another. One test walks a
// table of commands through a missing table, a wrong kind, a closed id and finally a valid id; the
// other runs commands that need the caller's table without one. Both compare exact texts, and
// invalid builds the one that carries the id.
std::string invalid(std::uint32_t rid) { return "The resource id " + std::to_string(rid) + " is invalid."; }

class ResourceLookup : public ::testing::Test {
protected:
    // Creates something and returns its resource id. Some "new" commands answer with the bare id
    // and others with an array that has the id first, so both shapes are accepted. EXPECT does not
    // stop the test: a failed creation is reported and 0 is returned in place of an id.
    std::uint32_t made(Service& service, const char* command, json args) {
        const auto answer = f.invoke(service, command, std::move(args));
        EXPECT_EQ(answer.kind, PageAnswer::Kind::Value) << ::testing::PrintToString(answer);
        const json& rid = answer.value.is_array() ? answer.value[0] : answer.value;
        return rid.is_number_unsigned() ? rid.get<std::uint32_t>() : 0;
    }
    std::uint32_t newImage() {
        // One pixel takes four bytes, so the 1 by 1 image needs exactly the four values given.
        return made(*image, "new", {{"rgba", json::array({1, 2, 3, 4})}, {"width", 1}, {"height", 1}});
    }
    std::uint32_t newMenu(const char* kind, json options = json::object()) {
        return made(*menus, "new", {{"kind", kind}, {"options", std::move(options)}});
    }
    std::uint32_t newTray() { return made(*trays, "new", json::object()); }

    // Must stay above the services, because their initialisers call f.add and members are built in
    // the order they are declared.
    ServiceFixture f;
    // The callback gives no value for whatever name it gets; the images in these tests come from
    // raw rgba bytes.
    std::shared_ptr<ImageService> image =
        f.add(std::make_shared<ImageService>([](std::string_view) { return std::optional<std::string>(); }));
    std::shared_ptr<ResourcesService> resources = f.add(std::make_shared<ResourcesService>());
    std::shared_ptr<MenuService> menus = f.add(std::make_shared<MenuService>(std::make_unique<testing::FakePresenter>()));
    std::shared_ptr<TrayService> trays =
        f.add(std::make_shared<TrayService>([](const std::string& id) -> Result<std::shared_ptr<TrayHandle>> {
            return std::shared_ptr<TrayHandle>(std::make_shared<testing::FakeTray>(id));
        }));
    // A web view the host has no table for.
    const Caller withoutTable = [] {
        Caller caller;
        caller.webview = "closed";
        return caller;
    }();
};

TEST_F(ResourceLookup, CommandsThatNameAResourceShareOneRule) {
    struct Row {
        const char* name;
        // A reference, so the rows use the fixture's registered services and their state.
        Service& service;
        const char* command;
        std::function<json(std::uint32_t)> args;
        std::function<std::uint32_t()> rightKind;
        // Left empty for "close", which accepts a resource of any kind and so has no wrong one.
        std::function<std::uint32_t()> wrongKind;
    };
    // Returns a function that adds the id to fixed arguments: rid({{"kind", "Menu"}}) called with
    // 7 gives kind "Menu" and rid 7. The inner lambda copies more, since it runs after the outer
    // call has ended.
    auto rid = [](json more = json::object()) {
        return [more](std::uint32_t id) {
            json args = more;
            args["rid"] = id;
            return args;
        };
    };
    // This local hides the member of the same name, which is why the rows write *this->image for
    // the service.
    auto image = [this] { return newImage(); };
    auto item = [this] { return newMenu("MenuItem", {{"text", "A"}}); };
    auto check = [this] { return newMenu("Check", {{"text", "A"}, {"checked", false}}); };
    auto menu = [this] { return newMenu("Menu"); };
    auto tray = [this] { return newTray(); };
    const Row rows[] = {
        {"image size", *this->image, "size", rid(), image, item},
        {"image pixels", *this->image, "rgba", rid(), image, tray},
        {"close", *resources, "close", rid(), tray, nullptr},
        {"menu item text", *menus, "text", rid({{"kind", "MenuItem"}}), item, image},
        {"menu items", *menus, "items", rid({{"kind", "Menu"}}), menu, tray},
        {"check item", *menus, "set_checked", rid({{"checked", true}}), check, image},
        {"window menu", *menus, "set_as_window_menu", rid(), menu, image},
        {"application menu", *menus, "set_as_app_menu", rid(), menu, tray},
        {"tray title", *trays, "set_title", rid({{"title", "T"}}), tray, image},
        {"tray icon", *trays, "set_icon", rid({{"icon", nullptr}}), tray, menu},
        {"tray menu", *trays, "set_menu", rid({{"menu", nullptr}}), tray, item},
        {"tray visibility", *trays, "set_visible", rid({{"visible", false}}), tray, image},
    };
    // Closed once and then used by all the rows. New resources are made after it, so the check
    // also relies on a closed id not being given out again.
    const std::uint32_t gone = newImage();
    ASSERT_EQ(f.invoke(*resources, "close", {{"rid", gone}}), PageAnswer::of(nullptr));

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::uint32_t right = row.rightKind();
        // The id is valid in the caller's usual table, so the error can come only from the missing
        // table. The call must also leave the resource alone, because the last call of the row
        // still needs it.
        EXPECT_EQ(f.invoke(row.service, row.command, row.args(right), withoutTable),
                  PageAnswer::error(invalid(right)));
        if (row.wrongKind) {
            const std::uint32_t other = row.wrongKind();
            EXPECT_EQ(f.invoke(row.service, row.command, row.args(other)), PageAnswer::error(invalid(other)));
        }
        EXPECT_EQ(f.invoke(row.service, row.command, row.args(gone)), PageAnswer::error(invalid(gone)));
        // The valid call comes last because "close" uses up its resource. Successful answers
        // differ between commands, so the checks only rule out the two lookup errors and a missing
        // answer.
        const auto answer = f.invoke(row.service, row.command, row.args(right));
        EXPECT_NE(answer, PageAnswer::error(invalid(right)));
        EXPECT_NE(answer, PageAnswer::error("webview not found"));
        EXPECT_NE(answer.kind, PageAnswer::Kind::None);
    }
}

// The rows need no resource id, so their arguments are fixed. The two by-id rows ask for an icon
// this fixture never sets up, yet they must report the missing web view: the table is checked
// before the id is looked for.
TEST_F(ResourceLookup, CommandsThatKeepAResourceNeedTheCallersTable) {
    struct Row {
        const char* name;
        Service& service;
        const char* command;
        json args;
    };
    const Row rows[] = {
        {"image", *image, "new", {{"rgba", json::array({1, 2, 3, 4})}, {"width", 1}, {"height", 1}}},
        {"menu", *menus, "new", {{"kind", "Menu"}}},
        {"default menu", *menus, "create_default", json::object()},
        {"tray", *trays, "new", json::object()},
        {"tray by id", *trays, "get_by_id", {{"id", "main"}}},
        {"tray removal by id", *trays, "remove_by_id", {{"id", "main"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(f.invoke(row.service, row.command, row.args, withoutTable), PageAnswer::error("webview not found"));
    }
    // Nothing else in this test creates a resource, so an entry here would mean that a service
    // fell back to another web view's table.
    EXPECT_EQ(f.host.resources("main")->size(), 0u) << "nothing was kept anywhere else";
}

}  // namespace
}  // namespace kivo
