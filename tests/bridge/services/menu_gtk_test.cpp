// What the predefined menu items do to their window, through the window's
// controls: the same maximise rule as the window service's, without a
// display.
#include "bridge/services/menu_gtk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_window.h"

namespace kivo {
namespace {

using testing::FakeWindow;
using testing::FakeWindowControls;
using testing::fakeWindowControls;

// Runs a predefined menu item against a fake window and compares the window commands that result.
// The helper sets only a node's kind and item, so the outcome hangs on the item and on the state a
// case gives the window. Each case then goes through perform, and the controls' log shows what was
// asked of the window.
MenuNode predefined(PredefinedItem item) {
    MenuNode node;
    node.kind = MenuKind::Predefined;
    node.predefined = item;
    return node;
}

TEST(GtkMenuPresenterPerform, WindowItemsActThroughTheWindowsControls) {
    // An empty log means the item must leave the window's controls untouched.
    struct Case {
        const char* name;
        PredefinedItem item;
        std::function<void(FakeWindowControls&)> setUp;
        std::vector<std::string> log;
    } cases[] = {
        {"maximise a normal window", PredefinedItem::Maximize, [](FakeWindowControls&) {}, {"maximize"}},
        {"maximise again restores it", PredefinedItem::Maximize, [](FakeWindowControls& w) { w.maximized = true; },
         {"unmaximize"}},
        {"a window of fixed size is not maximised", PredefinedItem::Maximize,
         [](FakeWindowControls& w) { w.resizable = false; }, {}},
        {"nor restored", PredefinedItem::Maximize,
         [](FakeWindowControls& w) {
             // Both flags are set so that the fixed size has to win: going by maximized alone
             // would log "unmaximize".
             w.resizable = false;
             w.maximized = true;
         },
         {}},
        {"minimise", PredefinedItem::Minimize, [](FakeWindowControls&) {}, {"minimize"}},
        {"full screen", PredefinedItem::Fullscreen, [](FakeWindowControls&) {}, {"setFullscreen(true)"}},
        {"full screen again leaves it", PredefinedItem::Fullscreen,
         [](FakeWindowControls& w) { w.fullscreen = true; }, {"setFullscreen(false)"}},
        {"close", PredefinedItem::CloseWindow, [](FakeWindowControls&) {}, {"close"}},
        {"an editing item does nothing to the window", PredefinedItem::Copy, [](FakeWindowControls&) {}, {}},
        {"a window that is gone is left alone", PredefinedItem::Maximize,
         [](FakeWindowControls& w) { w.present = false; }, {}},
    };
    // One presenter serves the whole table, so each result has to come from the window passed in.
    auto presenter = makeGtkMenuPresenter(nullptr, fakeWindowControls());
    for (const auto& c : cases) {
        FakeWindow window("main");
        c.setUp(*window.controls);
        presenter->perform(predefined(c.item), window);
        EXPECT_EQ(window.controls->log, c.log) << c.name;
        // The commands have to arrive through the controls; a call on the window itself would show
        // up here.
        EXPECT_TRUE(window.calls.empty()) << c.name;
    }
}

}  // namespace
}  // namespace kivo
