// The menu service's commands as the page calls them, without a display: the
// nodes they build and change, the texts of their failures, what reaches the
// presenter, and where a click goes. What GTK shows is tested end to end
// (tests/e2e/test_menu.py).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/services/menu_service.h"
#include "core/channel.h"
#include "core/resources.h"
#include "core/window.h"
#include "fake_menu_presenter.h"
#include "fake_window.h"
#include "service_fixture.h"

namespace kivo {
namespace {

using nlohmann::json;
using testing::PageAnswer;
using testing::FakePresenter;
using testing::FakeWindow;
using testing::ServiceFixture;



// Page-channel messages as the page would receive them.
class RecordingSink final : public ChannelSink {
public:
    std::vector<std::pair<std::uint32_t, std::string>> messages;  // channel, JSON text
    // The unnamed second argument is dropped, so these tests hold nothing about it.
    void sendChannelMessage(std::uint32_t channel, std::optional<std::uint32_t>, ChannelData data) override {
        // std::get throws if the data holds something other than JSON, so such a message fails the
        // test instead of being recorded as text.
        messages.emplace_back(channel, std::get<ChannelJson>(data).text);
    }
};

// Each test gets a new host with a single window, "main", and a menu service whose presenter only
// records. Commands go in through call() as a page would send them. Results are read from four
// places: the answer, the presenter's records, the sink's channel messages and the host's lists of
// events and exit requests.
class MenuServiceTest : public ::testing::Test {
protected:
    MenuServiceTest() {
        // The product name shows up in texts checked further down: "Quit KIVO" and the first
        // submenu of the default menu.
        f.host.identityValue.productName = "KIVO";
        // The only window there is, which is why the label "other" in later tests answers "window
        // not found".
        f.host.windowsByLabel["main"] = std::make_shared<FakeWindow>("main");
        auto owned = std::make_unique<FakePresenter>();
        // Taken before the move, since owned is null afterwards. The service owns the presenter
        // from then on; this pointer only observes it.
        presenter = owned.get();
        service = f.add(std::make_shared<MenuService>(std::move(owned)));
        // The sink is declared after f, yet it exists already: the members' initialisers have run
        // before the constructor's body starts.
        f.channels = sink;
    }

    PageAnswer call(const char* command, json args) { return f.invoke(*service, command, std::move(args)); }

    // Creates a node and answers its [rid, id].
    json make(const char* kind, json options, std::uint32_t handler = 7) {
        // The handler travels as a channel string, here "__CHANNEL__:7" by default. The click test
        // relies on that 7.
        auto answer = call("new", {{"kind", kind}, {"options", std::move(options)},
                                   {"handler", "__CHANNEL__:" + std::to_string(handler)}});
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this
        // function has to return one. The streamed value puts the service's error text in the
        // report.
        EXPECT_EQ(answer.kind, PageAnswer::Kind::Value) << answer.value;
        return answer.value;
    }
    std::uint32_t rid(const char* kind, json options) { return make(kind, std::move(options))[0].get<std::uint32_t>(); }

    ServiceFixture f;
    FakePresenter* presenter = nullptr;
    std::shared_ptr<MenuService> service;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(MenuServiceTest, NewAnswersTheResourceIdAndTheTextId) {
    // An id given by the page comes back unchanged as the second element; without one the service
    // makes up a text of its own.
    const json item = make("MenuItem", {{"id", "open"}, {"text", "Open"}});
    EXPECT_EQ(item[1], "open");
    const json generated = make("MenuItem", {{"text", "No id"}});
    EXPECT_NE(generated[0], item[0]);
    EXPECT_FALSE(generated[1].get<std::string>().empty());
    // The options equal those of the node before, so the ids can differ only because the service
    // generates a new one for each node.
    EXPECT_NE(generated[1], make("MenuItem", {{"text", "No id"}})[1]) << "generated ids are unique";
}

// Items in a payload name no kind; it follows from their keys: `icon` makes an Icon, `item` a
// Predefined, `items` a Submenu, and text alone a MenuItem. A pair of resource id and kind refers
// to an item that exists already.
TEST_F(MenuServiceTest, AMenuHoldsItemsOfEveryKindInOrder) {
    const auto existing = rid("Check", {{"id", "mute"}, {"text", "Mute"}, {"checked", true}});
    const auto menu = rid("Menu", {{"items",
                                    {{{"id", "plain"}, {"text", "Plain"}},
                                     json::array({existing, "Check"}),
                                     {{"id", "pic"}, {"text", "Picture"},
                                      {"icon", {{"rgba", json::array({1, 2, 3, 4})}, {"width", 1}, {"height", 1}}}},
                                     {{"item", "Separator"}},
                                     {{"id", "more"}, {"text", "More"}, {"items", {{{"id", "deep"}, {"text", "Deep"}}}}}}}});
    auto items = call("items", {{"rid", menu}, {"kind", "Menu"}});
    ASSERT_EQ(items.kind, PageAnswer::Kind::Value) << items.value;
    std::vector<std::pair<std::string, std::string>> seen;
    // Each reference is [rid, id, kind]; the resource id is left out here because its value can't
    // be known beforehand.
    for (const json& reference : items.value) seen.emplace_back(reference[1], reference[2]);
    // The separator was given no id, so its generated one is copied from the answer and only its
    // kind is really compared.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"plain", "MenuItem"}, {"mute", "Check"}, {"pic", "Icon"}, {seen[3].first, "Predefined"}, {"more", "Submenu"}};
    EXPECT_EQ(seen, expected);
    // The pair put the same resource into the menu, not a new one made after it.
    EXPECT_EQ(items.value[1][0], existing) << "an existing item keeps its resource id";

    // "deep" sits in the submenu "more", so finding it from the menu's own id shows that get also
    // searches nested items.
    auto deep = call("get", {{"rid", menu}, {"kind", "Menu"}, {"id", "deep"}});
    ASSERT_EQ(deep.kind, PageAnswer::Kind::Value);
    EXPECT_EQ(deep.value[1], "deep");
    // An id that isn't found is an ordinary answer, null, and no error.
    EXPECT_EQ(call("get", {{"rid", menu}, {"kind", "Menu"}, {"id", "nothing"}}), PageAnswer::of(nullptr));
}

TEST_F(MenuServiceTest, AppendPrependInsertAndRemove) {
    const auto menu = rid("Menu", json::object());
    // Reads the order back through the items command, so the checks see what a page would see.
    auto ids = [&] {
        std::vector<std::string> out;
        for (const json& reference : call("items", {{"rid", menu}, {"kind", "Menu"}}).value) out.push_back(reference[1]);
        return out;
    };
    auto item = [&](const char* id) { return json{{"id", id}, {"text", id}}; };
    EXPECT_EQ(call("append", {{"rid", menu}, {"kind", "Menu"}, {"items", {item("b")}}}), PageAnswer::of(nullptr));
    EXPECT_EQ(call("prepend", {{"rid", menu}, {"kind", "Menu"}, {"items", {item("a")}}}), PageAnswer::of(nullptr));
    // The menu holds a and b at this point, so position 2 equals its size: inserting right at the
    // end is allowed, and c and d keep their order. One position further is an error, as the
    // failures test shows.
    EXPECT_EQ(call("insert", {{"rid", menu}, {"kind", "Menu"}, {"items", {item("c"), item("d")}}, {"position", 2}}),
              PageAnswer::of(nullptr));
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c", "d"}));

    // Takes b out of a, b, c, d and answers its reference, which goes straight back into remove
    // below. The error there speaks of the menu and not of an invalid resource id, so taking an
    // item out doesn't close its resource.
    auto removed = call("remove_at", {{"rid", menu}, {"kind", "Menu"}, {"position", 1}});
    ASSERT_EQ(removed.kind, PageAnswer::Kind::Value);
    EXPECT_EQ(removed.value[1], "b");
    EXPECT_EQ(call("remove", {{"rid", menu}, {"kind", "Menu"}, {"item", removed.value}}),
              PageAnswer::error("menu error: the item is not in this menu"))
        << "a removed item";
    // A reference from get works as the item argument of remove just as it is.
    const json c = call("get", {{"rid", menu}, {"kind", "Menu"}, {"id", "c"}}).value;
    EXPECT_EQ(call("remove", {{"rid", menu}, {"kind", "Menu"}, {"item", c}}), PageAnswer::of(nullptr));
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "d"}));
    // Two items are left, at 0 and 1. Removing at position 2 answers null, whereas inserting past
    // the end fails.
    EXPECT_EQ(call("remove_at", {{"rid", menu}, {"kind", "Menu"}, {"position", 2}}), PageAnswer::of(nullptr))
        << "past the end";
    // Only that the presenter was told is checked; how often is left open.
    EXPECT_GT(presenter->changes, 0) << "shown menus follow the changes";
}

// The steps run in order on the same two nodes, so a reading depends on the change before it:
// "text follows" holds only because "set text" ran. Moving or dropping a step changes what later
// ones should expect.
TEST_F(MenuServiceTest, ReadAndChangeItems) {
    const auto item = rid("MenuItem", {{"text", "Save"}, {"accelerator", "CmdOrCtrl+S"}});
    // Starts unchecked and disabled, so that enabling and checking it each make a visible
    // difference.
    const auto check = rid("Check", {{"text", "Wrap"}, {"checked", false}, {"enabled", false}});
    struct Step {
        const char* name;
        const char* command;
        json args;
        PageAnswer expected;
    };
    // set_checked is sent without a kind, as it applies to check items alone. For the accelerators
    // only the acceptance of the call is checked, a null one included.
    const Step steps[] = {
        {"text", "text", {{"rid", item}, {"kind", "MenuItem"}}, PageAnswer::of("Save")},
        {"set text", "set_text", {{"rid", item}, {"kind", "MenuItem"}, {"text", "Save as"}}, PageAnswer::of(nullptr)},
        {"text follows", "text", {{"rid", item}, {"kind", "MenuItem"}}, PageAnswer::of("Save as")},
        {"enabled by default", "is_enabled", {{"rid", item}, {"kind", "MenuItem"}}, PageAnswer::of(true)},
        {"disabled at creation", "is_enabled", {{"rid", check}, {"kind", "Check"}}, PageAnswer::of(false)},
        {"enable", "set_enabled", {{"rid", check}, {"kind", "Check"}, {"enabled", true}}, PageAnswer::of(nullptr)},
        {"enabled follows", "is_enabled", {{"rid", check}, {"kind", "Check"}}, PageAnswer::of(true)},
        {"unchecked", "is_checked", {{"rid", check}, {"kind", "Check"}}, PageAnswer::of(false)},
        {"check", "set_checked", {{"rid", check}, {"checked", true}}, PageAnswer::of(nullptr)},
        {"checked follows", "is_checked", {{"rid", check}, {"kind", "Check"}}, PageAnswer::of(true)},
        {"accelerator", "set_accelerator", {{"rid", item}, {"kind", "MenuItem"}, {"accelerator", "Alt+F4"}},
         PageAnswer::of(nullptr)},
        {"no accelerator", "set_accelerator", {{"rid", item}, {"kind", "MenuItem"}, {"accelerator", nullptr}},
         PageAnswer::of(nullptr)},
    };
    for (const Step& step : steps) {
        // Names the step in the report, as the comparison below is the same line for all of them.
        SCOPED_TRACE(step.name);
        EXPECT_EQ(call(step.command, step.args), step.expected);
    }
}

TEST_F(MenuServiceTest, FailuresAnswerThePageTexts) {
    const auto menu = rid("Menu", json::object());
    const auto submenu = rid("Submenu", {{"text", "More"}});
    const auto item = rid("MenuItem", {{"text", "Plain"}});
    const auto closed = rid("MenuItem", {{"text", "Closed"}});
    // Gives an id that was valid once. It has to answer like 999, which was never handed out. The
    // assertion matters because the "closed id" case would otherwise ask for a node that is still
    // open.
    ASSERT_TRUE(f.host.resourceTables["main"]->close(closed));
    struct Case {
        const char* name;
        const char* command;
        json args;
        PageAnswer expected;
    };
    // The text lists the kinds in a fixed order, so adding, renaming or reordering one changes it.
    // The case uses a valid item id, so the kind alone is at fault.
    const std::string badKind = "invalid args `kind` for command `text`: unknown variant `Thing`, expected one of "
                                "`Menu`, `MenuItem`, `Predefined`, `Submenu`, `Check`, `Icon`";
    // A wrong container is named in the answers of items and set_as_window_menu ("Not a Submenu",
    // "Not a Menu"); other mismatches share "Unexpected menu kind". Appending an empty list to a
    // plain item fails too, so the target's kind counts even with nothing to add. The icon cases
    // differ in their numbers: 15 bytes don't divide by 4, while 4 bytes are one whole pixel where
    // 2x3 needs 6.
    const Case cases[] = {
        {"a menu named as a submenu", "items", {{"rid", menu}, {"kind", "Submenu"}}, PageAnswer::error("Not a Submenu")},
        {"a submenu named as a menu", "items", {{"rid", submenu}, {"kind", "Menu"}}, PageAnswer::error("Not a Menu")},
        {"an item named as a check item", "text", {{"rid", item}, {"kind", "Check"}},
         PageAnswer::error("Unexpected menu kind")},
        {"a menu has no text", "text", {{"rid", menu}, {"kind", "Menu"}}, PageAnswer::error("Unexpected menu kind")},
        {"an item holds no items", "append", {{"rid", item}, {"kind", "MenuItem"}, {"items", json::array()}},
         PageAnswer::error("Unexpected menu kind")},
        {"set_checked on a plain item", "set_checked", {{"rid", item}, {"checked", true}},
         PageAnswer::error("Unexpected menu kind")},
        {"a menu cannot be an item", "append", {{"rid", menu}, {"kind", "Menu"}, {"items", {json::array({menu, "Menu"})}}},
         PageAnswer::error("Unexpected menu kind")},
        {"a submenu inside itself", "append",
         {{"rid", submenu}, {"kind", "Submenu"}, {"items", {json::array({submenu, "Submenu"})}}},
         PageAnswer::error("menu error: a submenu cannot hold itself")},
        {"unknown id", "text", {{"rid", 999}, {"kind", "MenuItem"}}, PageAnswer::error("The resource id 999 is invalid.")},
        {"closed id", "text", {{"rid", closed}, {"kind", "MenuItem"}},
         PageAnswer::error("The resource id " + std::to_string(closed) + " is invalid.")},
        {"unknown kind", "text", {{"rid", item}, {"kind", "Thing"}}, PageAnswer::error(badKind)},
        {"predefined without item", "new", {{"kind", "Predefined"}, {"options", {{"text", "x"}}}},
         PageAnswer::error("the `item` option is required for a `Predefined` menu item")},
        {"bad accelerator at creation", "new",
         {{"kind", "MenuItem"}, {"options", {{"text", "x"}, {"accelerator", "Ctrl+Shift"}}}},
         PageAnswer::error("Invalid accelerator format: \"Ctrl+Shift\": the key is missing after the modifiers")},
        {"bad accelerator later", "set_accelerator", {{"rid", item}, {"kind", "MenuItem"}, {"accelerator", "Q+Ctrl"}},
         PageAnswer::error("Invalid accelerator format: \"Q+Ctrl\": \"Q\" is not a modifier; the key comes last")},
        {"bad accelerator of an appended item", "append",
         {{"rid", menu}, {"kind", "Menu"}, {"items", {{{"text", "x"}, {"accelerator", "Ctrl+"}}}}},
         PageAnswer::error("Invalid accelerator format: \"Ctrl+\": the key is missing")},
        {"unknown id among the items", "append", {{"rid", menu}, {"kind", "Menu"}, {"items", {json::array({999, "MenuItem"})}}},
         PageAnswer::error("The resource id 999 is invalid.")},
        {"insert past the end", "insert", {{"rid", menu}, {"kind", "Menu"}, {"items", json::array()}, {"position", 1}},
         PageAnswer::error("menu error: position 1 is past the end of the menu (0 items)")},
        {"bad channel", "new", {{"kind", "Menu"}, {"handler", "nope"}},
         PageAnswer::error("invalid args `handler` for command `new`: invalid channel string")},
        {"icon of 15 bytes", "new",
         {{"kind", "Icon"}, {"options", {{"text", "x"}, {"icon", {{"rgba", json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})}, {"width", 1}, {"height", 1}}}}}},
         PageAnswer::error("The length of the `rgba` argument (15) isn't divisible by 4, making it impossible to "
                           "interpret as 32bpp RGBA pixels.")},
        {"icon of wrong size", "new",
         {{"kind", "Icon"}, {"options", {{"text", "x"}, {"icon", {{"rgba", json::array({1, 2, 3, 4})}, {"width", 2}, {"height", 3}}}}}},
         PageAnswer::error("The specified dimensions (2x3) don't match the number of pixels supplied by the `rgba` "
                           "argument (1). For those dimensions, the expected pixel count is 6.")},
        {"set_icon on a plain item", "set_icon", {{"rid", item}, {"kind", "MenuItem"}, {"icon", true}},
         PageAnswer::error("Unexpected menu kind")},
        {"popup over no window", "popup", {{"rid", menu}, {"kind", "Menu"}, {"window", "other"}},
         PageAnswer::error("window not found")},
        {"window menu of no window", "set_as_window_menu", {{"rid", menu}, {"window", "other"}},
         PageAnswer::error("window not found")},
        {"window menu from a submenu", "set_as_window_menu", {{"rid", submenu}}, PageAnswer::error("Not a Menu")},
    };
    // The order of the cases matters in one spot: "insert past the end" expects "(0 items)"
    // although three appends to the same menu were refused before it. A refused append must
    // therefore leave the menu empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.command, c.args), c.expected);
    }
}

// Menus past the caps are refused as argument errors, however they get
// there: in one payload, through shared submenus, or by growing a submenu
// that menus further up hold. A refused call leaves no node behind.
TEST_F(MenuServiceTest, MenusPastTheCapsAreRefused) {
    // Flat items raise the count while adding just one level, so these cases meet the item cap and
    // not the depth cap.
    auto plain = [](std::size_t count) {
        json items = json::array();
        for (std::size_t i = 0; i < count; ++i) items.push_back({{"text", "x"}});
        return items;
    };
    // An items list whose one item holds `levels` lists, one in the other.
    auto nestedItems = [](std::size_t levels) {
        // The leaf is a level itself, so the list is levels + 1 deep: nestedItems(15) fills the 16
        // levels allowed, and nestedItems(16) makes 17.
        json node = {{"text", "leaf"}};
        for (std::size_t i = 0; i < levels; ++i) node = {{"text", "level"}, {"items", {node}}};
        return json::array({node});
    };
    // Makes a real submenu and answers the pair [rid, "Submenu"], the form in which an items list
    // refers to an existing node. Using the pair twice puts one node in two places.
    auto submenu = [&](json items) { return json::array({rid("Submenu", {{"text", "s"}, {"items", std::move(items)}}), "Submenu"}); };
    // A submenu holding `below` twice, `times` over: from a submenu of p
    // places it unfolds to 2^times * (p + 1) - 1.
    auto doubled = [&](json below, std::size_t times) {
        // Each round adds one node but doubles the places below it. With p counting the submenu
        // itself, a submenu of one item has p = 2, and one round gives 2 * 3 - 1 = 5 places: the
        // new submenu and twice the two below.
        for (std::size_t i = 0; i < times; ++i) below = submenu({below, below});
        return below;
    };
    const std::string tooLarge = "a menu may hold at most 4096 items, counting a shared submenu once for each "
                                 "place it has";
    const std::string tooDeep = "a menu may nest at most 16 levels of items";
    // The key is the argument that carried the items: `options` for new, `items` for append.
    auto refused = [](const char* key, const char* command, const std::string& detail) {
        return PageAnswer::error(std::string("invalid args `") + key + "` for command `" + command + "`: " + detail);
    };
    using Call = std::pair<const char*, json>;
    // This and append only describe a call; the loop sends it, so that it can count the nodes
    // right before.
    auto newMenu = [](json items) { return Call{"new", {{"kind", "Menu"}, {"options", {{"items", std::move(items)}}}}}; };
    auto append = [](json container, json items) {
        return Call{"append", {{"rid", container[0]}, {"kind", container[1]}, {"items", std::move(items)}}};
    };
    struct Case {
        const char* name;
        // A function and not a ready call, because preparing a case can itself create menus, and
        // the loop has to run that before it takes its count.
        std::function<Call()> prepare;  // makes what the call needs, answers the call
        std::optional<PageAnswer> expected;  // none: a value
    };
    // The menu itself counts as one of the 4096, so 4095 items are the most it can hold and 4096
    // are one too many.
    const Case cases[] = {
        {"the most items", [&] { return newMenu(plain(4095)); }, std::nullopt},
        {"one item more", [&] { return newMenu(plain(4096)); }, refused("options", "new", tooLarge)},
        {"the most levels", [&] { return newMenu(nestedItems(15)); }, std::nullopt},
        {"one level more", [&] { return newMenu(nestedItems(16)); }, refused("options", "new", tooDeep)},
        {"a shared submenu within the cap", [&] {
             // Ten rounds from p = 2 give 1024 * 3 - 1 = 3071, and the new menu makes 3072. The
             // nesting is 12 levels, so the depth cap plays no part.
             const json shared = doubled(submenu(plain(1)), 10);  // 3071 places
             return newMenu({shared});
         },
         std::nullopt},
        {"a shared submenu past the cap", [&] {
             // The same submenu listed twice counts twice: 2 * 3071 + 1 = 6143 is past the cap,
             // although only a dozen or so nodes exist.
             const json shared = doubled(submenu(plain(1)), 10);
             return newMenu({shared, shared});
         },
         refused("options", "new", tooLarge)},
        {"a submenu past the depth", [&] {
             // The submenu alone is accepted, with 16 levels of items below it. Put into a menu it
             // becomes a level itself, which makes 17.
             const json deep = submenu(nestedItems(15));
             return newMenu({deep});
         },
         refused("options", "new", tooDeep)},
        {"a list of items past the cap", [&] { return append(json::array({rid("Menu", {{"items", plain(4000)}}), "Menu"}), plain(96)); },
         refused("items", "append", tooLarge)},
        {"a submenu grown under menus that hold it", [&] {
             // Kept apart because the call has to grow this very node, which the menu made next
             // reaches in 1024 places.
             const json bottom = submenu(plain(1));
             (void)make("Menu", {{"items", {doubled(bottom, 10)}}});  // 4096 places once bottom holds 2 items
             // Bottom goes from one item to three, so p = 4 and the menu above unfolds to 1024 * 5
             // - 1 + 1 = 5120 places. Bottom itself stays tiny, so a check of the changed submenu
             // alone would let this through.
             return append(bottom, plain(2));
         },
         refused("items", "append", tooLarge)},
        {"a submenu nested under menus that hold it", [&] {
             // Bottom ends up on the second level of a menu, inside another submenu.
             const json bottom = submenu(json::array());
             (void)make("Menu", {{"items", {submenu({bottom})}}});
             // Adds 15 levels, which fit below bottom alone. Seen from the menu they follow its
             // two levels and reach 17, so the depth has to be measured from the menus that hold
             // the submenu.
             return append(bottom, nestedItems(14));
         },
         refused("items", "append", tooDeep)},
    };
    auto table = f.host.resourceTables["main"];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the count below: the menus a case prepares are meant to stay, and
        // only nodes made by the refused call may not.
        auto [command, args] = c.prepare();
        const std::size_t before = table->size();
        const PageAnswer answer = call(command, std::move(args));
        if (!c.expected) {
            // An accepted call answers ids that can't be known beforehand, so only the kind of
            // answer is checked.
            EXPECT_EQ(answer.kind, PageAnswer::Kind::Value) << answer.value;
            continue;
        }
        EXPECT_EQ(answer, *c.expected);
        // Items of a payload become resources of their own, so a refusal halfway could leave some
        // in the table. An unchanged size shows that they were closed again.
        EXPECT_EQ(table->size(), before) << "the nodes made for a refused call are gone again";
    }
}

TEST_F(MenuServiceTest, IconArgumentOfNoKnownFormIsRefused) {
    const auto icon = rid("Icon", {{"text", "Picture"}});
    // The same argument on a plain item answers "Unexpected menu kind" in the failures test, so
    // the item's kind is checked before the icon is read.
    EXPECT_EQ(call("set_icon", {{"rid", icon}, {"kind", "Icon"}, {"icon", true}}),
              PageAnswer::error("invalid args `icon` for command `set_icon`: data did not match any variant of "
                                "untagged enum JsImage"));
    EXPECT_EQ(call("set_icon", {{"rid", icon}, {"kind", "Icon"}, {"icon", "Add"}}), PageAnswer::of(nullptr))
        << "a system icon name";
    EXPECT_EQ(call("set_icon", {{"rid", icon}, {"kind", "Icon"}, {"icon", nullptr}}), PageAnswer::of(nullptr));
}

TEST_F(MenuServiceTest, ClicksReachTheItemsChannelAndTheApplication) {
    // The items name no handler, only the menu has one: channel 7, from make. The `checked` key is
    // what makes "mute" a check item.
    const auto menu = rid("Menu", {{"items", {{{"id", "quit"}, {"text", "Quit"}}, {{"id", "mute"}, {"text", "Mute"}, {"checked", false}}}}});
    const auto items = call("items", {{"rid", menu}, {"kind", "Menu"}}).value;
    // Returns by value, so the activation gets a copy of what the table holds. The is_checked call
    // at the end therefore shows that the toggle reached the stored item and not just the copy.
    auto node = [&](std::size_t index) {
        return *f.host.resourceTables["main"]->get<MenuNode>(items[index][0].get<std::uint32_t>());
    };
    // The service sets this callback on its presenter, and the test calls it in place of a real
    // click. Without it the calls below couldn't run, hence the assertion.
    ASSERT_TRUE(presenter->activation);
    presenter->activation(node(0), "main");
    presenter->activation(node(1), "main");
    // The messages are JSON texts, so the ids arrive with their quotes.
    EXPECT_EQ(sink->messages, (std::vector<std::pair<std::uint32_t, std::string>>{{7, "\"quit\""}, {7, "\"mute\""}}))
        << "payload items take the channel of the menu they were made with";
    // The application hears of the same clicks, by plain id and in the same order.
    EXPECT_EQ(f.host.menuEvents, (std::vector<std::string>{"quit", "mute"}));
    EXPECT_EQ(call("is_checked", {{"rid", items[1][0]}, {"kind", "Check"}}), PageAnswer::of(true))
        << "a click toggles a check item";
}

// Copy and About are handed on to the presenter, while Quit becomes an exit request to the host.
// None of them sends a message, although make gave each of them channel 7.
TEST_F(MenuServiceTest, PredefinedItemsActInsteadOfReporting) {
    const auto copy = rid("Predefined", {{"item", "Copy"}});
    const auto quit = rid("Predefined", {{"item", "Quit"}});
    // An item with details of its own comes as an object with the item's name as key, where the
    // others are plain strings.
    const auto about = rid("Predefined", {{"item", {{"About", {{"name", "Chat"}}}}}, {"text", "About it"}});
    auto table = f.host.resourceTables["main"];
    presenter->activation(*table->get<MenuNode>(copy), "main");
    presenter->activation(*table->get<MenuNode>(about), "main");
    EXPECT_EQ(presenter->performed, (std::vector<std::string>{"Copy@main", "About it@main"}));
    // Quit is activated with an empty window label and still works, as it needs no window. It is
    // absent from the presenter's list checked above and asks once for exit code 0.
    presenter->activation(*table->get<MenuNode>(quit), "");
    EXPECT_EQ(f.host.exitRequests, (std::vector<std::optional<int>>{0}));
    EXPECT_TRUE(sink->messages.empty());
    EXPECT_TRUE(f.host.menuEvents.empty());
    // No text was given for this item, so it gets a default one built from the product name.
    EXPECT_EQ(call("text", {{"rid", quit}, {"kind", "Predefined"}}), PageAnswer::of("Quit KIVO"));
}

TEST_F(MenuServiceTest, PopupAndWindowMenus) {
    const json first = make("Menu", {{"id", "first"}});
    const json second = make("Menu", {{"id", "second"}});
    EXPECT_EQ(call("popup", {{"rid", first[0]}, {"kind", "Menu"}}), PageAnswer::of(nullptr));
    // A bare x and y counts as a physical position; only the form wrapped in "Logical" below sets
    // the logical flag.
    EXPECT_EQ(call("popup", {{"rid", first[0]}, {"kind", "Menu"}, {"at", {{"x", 10}, {"y", 20.5}}}}),
              PageAnswer::of(nullptr));
    EXPECT_EQ(call("popup", {{"rid", first[0]}, {"kind", "Menu"}, {"at", {{"Logical", {{"x", 1}, {"y", 2}}}}}}),
              PageAnswer::of(nullptr));
    // Stops the test here if a popup is absent, as the lines below index all three.
    ASSERT_EQ(presenter->popups.size(), 3u);
    EXPECT_FALSE(presenter->popups[0].at) << "at the pointer";
    // The fraction has to survive; a position held in whole numbers would lose the half.
    EXPECT_EQ(presenter->popups[1].at->y, 20.5);
    EXPECT_FALSE(presenter->popups[1].at->logical);
    EXPECT_TRUE(presenter->popups[2].at->logical);
    EXPECT_EQ(presenter->popups[0].window, "main") << "the caller's window";

    // No window is named, so the caller's is meant. The next call names "main" and gets the first
    // menu back, which shows that both reached the same window.
    EXPECT_EQ(call("set_as_window_menu", {{"rid", first[0]}}), PageAnswer::of(nullptr));
    // Setting a menu answers the one it replaces as [rid, id], or null if there was none.
    EXPECT_EQ(call("set_as_window_menu", {{"rid", second[0]}, {"window", "main"}}), PageAnswer::of(first));
    EXPECT_EQ(presenter->windowMenus,
              (std::vector<std::pair<std::string, std::string>>{{"main", "first"}, {"main", "second"}}));
    // Answers null although "main" has a window menu by now: the application's menu is kept apart
    // from those of the windows.
    EXPECT_EQ(call("set_as_app_menu", {{"rid", first[0]}}), PageAnswer::of(nullptr));
    EXPECT_EQ(call("set_as_app_menu", {{"rid", second[0]}}), PageAnswer::of(first));
}

TEST_F(MenuServiceTest, OtherSystemsMenuRolesDoNothing) {
    const auto menu = rid("Menu", json::object());
    // Both commands are accepted and answer null, so a page can call them here without handling an
    // error.
    for (const char* command : {"set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(call(command, {{"rid", menu}}), PageAnswer::of(nullptr));
    }
    EXPECT_TRUE(presenter->windowMenus.empty());
    // Zero also covers the menu made above: creating one isn't reported to the presenter as a
    // change.
    EXPECT_EQ(presenter->changes, 0);
}

TEST_F(MenuServiceTest, DefaultMenuHoldsTheUsualSubmenus) {
    auto created = call("create_default", json::object());
    // An error would have no resource id to read in the next line, so the test stops here.
    ASSERT_EQ(created.kind, PageAnswer::Kind::Value);
    auto items = call("items", {{"rid", created.value[0]}, {"kind", "Menu"}});
    std::vector<std::string> texts;
    // Each text is asked for with the kind from the item's own reference, since a kind that
    // doesn't match the node is refused.
    for (const json& reference : items.value)
        texts.push_back(call("text", {{"rid", reference[0]}, {"kind", reference[2]}}).value);
    // The first submenu carries the fixture's product name; the other three names are fixed.
    EXPECT_EQ(texts, (std::vector<std::string>{"KIVO", "Edit", "View", "Window"}));
}

}  // namespace
}  // namespace kivo
