// The tray service's commands as the page calls them, without a display or a
// status-notifier host: what reaches the icon, get_by_id and remove_by_id
// with the shell's own icon about, and the texts of the failures. The icons
// on the bus are tested end to end (tests/e2e/test_tray.py).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/services/menu_service.h"
#include "bridge/services/tray_service.h"
#include "core/image.h"
#include "core/resources.h"
#include "core/tray.h"
#include "fake_menu_presenter.h"
#include "fake_tray.h"
#include "service_fixture.h"

namespace kivo {
namespace {

using nlohmann::json;
using testing::PageAnswer;
using testing::FakeTray;
using testing::ServiceFixture;

// Drives a TrayService whose factory makes FakeTray icons that log what they are told, so a test
// can compare both the page's answer and the calls on the icon. The host already holds one icon,
// shell, under the id "main", while icons made by the page are also kept in made. A MenuService on
// the same host supplies real menu ids, since a tray's menu is named by a resource id and a kind.
// Tests usually create an icon first, take its id from the first element of the answer, and pass
// that id as rid in later calls.
class TrayServiceTest : public ::testing::Test {
protected:
    TrayServiceTest() {
        f.host.shellTrays["main"] = shell;
        menus = f.add(std::make_shared<MenuService>(std::make_unique<testing::FakePresenter>()));
        // Stands in for making a real icon. The id "broken" is the way to make creation fail; for
        // other ids, made keeps a second reference, so a test can read the log and see when the
        // service has let go.
        service = f.add(std::make_shared<TrayService>([this](const std::string& id) -> Result<std::shared_ptr<TrayHandle>> {
            if (id == "broken") return makeError("no status-notifier host");
            made.push_back(std::make_shared<FakeTray>(id));
            return std::shared_ptr<TrayHandle>(made.back());
        }));
    }

    PageAnswer call(const char* command, json args) { return f.invoke(*service, command, std::move(args)); }
    // The answer to "new" is an array with the resource id first, and that id is what a tray
    // command expects in its menu pair.
    std::uint32_t menu(const char* kind, json options) {
        return f.invoke(*menus, "new", {{"kind", kind}, {"options", std::move(options)}}).value[0].get<std::uint32_t>();
    }

    ServiceFixture f;
    std::shared_ptr<FakeTray> shell = std::make_shared<FakeTray>("main");
    std::vector<std::shared_ptr<FakeTray>> made;
    std::shared_ptr<MenuService> menus;
    std::shared_ptr<TrayService> service;
};

TEST_F(TrayServiceTest, NewAppliesEveryOption) {
    const auto menuRid = menu("Menu", {{"items", {{{"id", "a"}, {"text", "A"}}}}});
    // The 2 by 1 image needs 2 * 1 * 4 = 8 bytes. The menu is passed as its resource id together
    // with its kind.
    auto answer = call("new", {{"options",
                                {{"id", "page"}, {"title", "Title"}, {"tooltip", "Tip"}, {"tempDirPath", "page/icons"},
                                 {"icon", {{"rgba", json::array({1, 2, 3, 4, 5, 6, 7, 8})}, {"width", 2}, {"height", 1}}},
                                 {"menu", json::array({menuRid, "Menu"})}, {"iconAsTemplate", true},
                                 {"menuOnLeftClick", false}}},
                               {"handler", "__CHANNEL__:3"}});
    // Stops on an error answer, whose value could not be indexed below; the value is printed to
    // show the reason.
    ASSERT_EQ(answer.kind, PageAnswer::Kind::Value) << answer.value;
    EXPECT_EQ(answer.value[1], "page");
    ASSERT_EQ(made.size(), 1u);
    // The order is part of the check: "visible" comes last, so the icon does not appear half set
    // up. iconAsTemplate and menuOnLeftClick are accepted but leave no entry in the log.
    EXPECT_EQ(made[0]->calls,
              (std::vector<std::string>{"directory page/icons", "icon 2x1", "title Title", "tooltip Tip", "menu",
                                        "visible"}))
        << "shown once complete";

    // Without any options the service has to choose the id itself, and the new icon gets a
    // resource id of its own.
    auto unnamed = call("new", json::object());
    ASSERT_EQ(unnamed.kind, PageAnswer::Kind::Value) << unnamed.value;
    EXPECT_FALSE(unnamed.value[1].get<std::string>().empty()) << "an icon without id gets one";
    EXPECT_NE(unnamed.value[0], answer.value[0]);
}

TEST_F(TrayServiceTest, CommandsReachTheIcon) {
    const auto rid = call("new", {{"options", {{"id", "page"}}}}).value[0];
    made[0]->calls.clear();
    const auto menuRid = menu("Submenu", {{"text", "More"}});
    struct Step {
        const char* command;
        json args;
        // The exact log expected on the icon. An empty list means the command answers normally
        // without telling the icon anything.
        std::vector<std::string> calls;
    };
    // A null value is passed on as a reset and not ignored: the title becomes none, the folder
    // goes back to the default and the icon is taken away.
    const Step steps[] = {
        {"set_title", {{"title", "New"}}, {"title New"}},
        {"set_title", {{"title", nullptr}}, {"title none"}},
        {"set_tooltip", {{"tooltip", "Tip"}}, {"tooltip Tip"}},
        {"set_visible", {{"visible", false}}, {"hidden"}},
        {"set_temp_dir_path", {{"path", "x"}}, {"directory x"}},
        {"set_temp_dir_path", {{"path", nullptr}}, {"directory default"}},
        {"set_icon", {{"icon", {{"rgba", json::array({0, 0, 0, 0})}, {"width", 1}, {"height", 1}}}}, {"icon 1x1"}},
        {"set_icon", {{"icon", nullptr}}, {"no icon"}},
        {"set_icon_with_as_template",
         {{"icon", {{"rgba", json::array({0, 0, 0, 0})}, {"width", 1}, {"height", 1}}}, {"asTemplate", true}},
         {"icon 1x1"}},
        {"set_menu", {{"menu", json::array({menuRid, "Submenu"})}}, {"menu"}},
        {"set_menu", {{"menu", nullptr}}, {"menu"}},
        {"set_icon_as_template", {{"asTemplate", true}}, {}},
        {"set_show_menu_on_left_click", {{"onLeft", false}}, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command + (" " + step.args.dump()));
        // Cleared for each step, so that the log holds the calls of one command.
        made[0]->calls.clear();
        // The resource id is known only at run time, so it is added to a copy of the row's
        // arguments.
        json args = step.args;
        args["rid"] = rid;
        EXPECT_EQ(call(step.command, args), PageAnswer::of(nullptr));
        EXPECT_EQ(made[0]->calls, step.calls);
    }
}

TEST_F(TrayServiceTest, GetByIdFindsTheShellsIconAndThePages) {
    auto shellRid = call("get_by_id", {{"id", "main"}});
    ASSERT_EQ(shellRid.kind, PageAnswer::Kind::Value);
    // A second lookup must reuse the entry in the table. A fresh id per call would let the table
    // grow each time the page asks.
    EXPECT_EQ(call("get_by_id", {{"id", "main"}}), shellRid) << "the same id again";
    EXPECT_EQ(call("set_title", {{"rid", shellRid.value}, {"title", "Shell"}}), PageAnswer::of(nullptr));
    EXPECT_EQ(shell->calls, (std::vector<std::string>{"title Shell"}));

    const auto page = call("new", {{"options", {{"id", "page"}}}}).value;
    // An icon the page made is found under the id it got from "new", and an unknown id is answered
    // with null, not with an error.
    EXPECT_EQ(call("get_by_id", {{"id", "page"}}), PageAnswer::of(page[0]));
    EXPECT_EQ(call("get_by_id", {{"id", "nothing"}}), PageAnswer::of(nullptr));

    EXPECT_EQ(call("remove_by_id", {{"id", "page"}}), PageAnswer::of(nullptr));
    EXPECT_EQ(call("get_by_id", {{"id", "page"}}), PageAnswer::of(nullptr));
    // Removal closes the resource, so the id the page still holds stops working.
    EXPECT_EQ(call("set_title", {{"rid", page[0]}, {"title", "x"}}),
              PageAnswer::error("The resource id " + page[0].dump() + " is invalid."));
    // The one reference left is the one in made, so neither the service nor the table keeps the
    // icon alive.
    EXPECT_EQ(made[0].use_count(), 1) << "the removed icon is released";

    EXPECT_EQ(call("remove_by_id", {{"id", "main"}}), PageAnswer::of(nullptr));
    // Removing the shell's icon also answers null but changes nothing: the icon is still found,
    // and under the same resource id as before.
    EXPECT_EQ(call("get_by_id", {{"id", "main"}}), shellRid) << "the shell's icon stays";
}

TEST_F(TrayServiceTest, FailuresAnswerThePageTexts) {
    // Three live resources of different kinds, so the errors below come from a wrong kind and not
    // from an id that does not exist.
    const auto rid = call("new", {{"options", {{"id", "page"}}}}).value[0];
    const auto menuRid = menu("Menu", json::object());
    const auto itemRid = menu("MenuItem", {{"text", "x"}});
    struct Case {
        const char* name;
        const char* command;
        json args;
        PageAnswer expected;
    };
    // The menu rows fail at different points. A tray's id is no menu at all, a Menu named as
    // "Submenu" contradicts its stated kind, and "MenuItem" is a kind a tray cannot show. For
    // icons, true has no accepted shape, while the array 1, 2, 3 is taken as file bytes and fails
    // later, when they are read as an image.
    const Case cases[] = {
        {"a menu id is no tray", "set_title", {{"rid", menuRid}, {"title", "x"}},
         PageAnswer::error("The resource id " + std::to_string(menuRid) + " is invalid.")},
        {"a tray id is no menu", "set_menu", {{"rid", rid}, {"menu", json::array({rid, "Menu"})}},
         PageAnswer::error("The resource id " + rid.dump() + " is invalid.")},
        {"a menu named as a submenu", "set_menu", {{"rid", rid}, {"menu", json::array({menuRid, "Submenu"})}},
         PageAnswer::error("Not a Submenu")},
        {"an item as the menu", "set_menu", {{"rid", rid}, {"menu", json::array({itemRid, "MenuItem"})}},
         PageAnswer::error("Unexpected menu kind")},
        {"no image", "set_icon", {{"rid", rid}, {"icon", true}},
         PageAnswer::error("invalid args `icon` for command `set_icon`: data did not match any variant of untagged "
                           "enum JsImage")},
        {"a file that is no image", "set_icon", {{"rid", rid}, {"icon", json::array({1, 2, 3})}},
         PageAnswer::error("failed to process image: the data is neither a PNG nor an ICO file")},
        {"a path outside the image folders", "set_icon", {{"rid", rid}, {"icon", "/etc/passwd"}},
         PageAnswer::error(kImagePathRefused)},
        {"visible missing", "set_visible", {{"rid", rid}},
         PageAnswer::error("invalid args `visible` for command `set_visible`: command set_visible missing required key visible")},
        {"the icon cannot be made", "new", {{"options", {{"id", "broken"}}}},
         PageAnswer::error("tray icon error: no status-notifier host")},
        {"a bad channel", "new", {{"handler", "__CHANNEL__:x"}},
         PageAnswer::error("invalid args `handler` for command `new`: invalid channel ID")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.command, c.args), c.expected);
    }
}

// Both ways of setting the folder, the command and the option of "new", must apply one rule. The
// messages differ just in the argument and command they name.
TEST_F(TrayServiceTest, TheIconFolderIsAtMostASubFolderOfTheAppsOwn) {
    const auto rid = call("new", {{"options", {{"id", "page"}}}}).value[0];
    const std::string rule =
        ": the icon folder is a relative path of plain names (no empty, \".\" or \"..\" part), which the app keeps "
        "inside its own runtime folder";
    // The parts are checked as written and not after normalizing: "a/./b" would stay inside the
    // folder and is refused all the same. "a/" fails because its last part is empty.
    for (const char* folder : {"/tmp/icons", "/", "", ".", "..", "../icons", "a/../../b", "a/./b", "a//b", "a/"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(call("set_temp_dir_path", {{"rid", rid}, {"path", folder}}),
                  PageAnswer::error("invalid args `path` for command `set_temp_dir_path`" + rule));
        EXPECT_EQ(call("new", {{"options", {{"tempDirPath", folder}}}}),
                  PageAnswer::error("invalid args `options` for command `new`" + rule));
    }
    // The one icon is from the start of the test, so the folder is checked before the factory is
    // called.
    EXPECT_EQ(made.size(), 1u) << "no icon is made with a refused folder";
    for (const auto& calls : made[0]->calls) EXPECT_FALSE(calls.starts_with("directory /")) << calls;
    // Dots inside a name are allowed; just the whole parts "." and ".." are refused.
    EXPECT_EQ(call("set_temp_dir_path", {{"rid", rid}, {"path", "page/icons.d"}}), PageAnswer::of(nullptr));
}

}  // namespace
}  // namespace kivo
