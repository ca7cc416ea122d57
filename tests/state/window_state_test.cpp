/*
 * Tests the window-state logic on its own, with fake controls and text in memory instead of
 * windows and files. File text is parsed into a table of records by label; a record is then
 * carried onto a window, or filled from it when there is none. Window events and later reads keep
 * the record current, and the table is turned back into text. A normal 900x700 record is the usual
 * starting point, and the tests compare whole records, so a field that should have stayed the same
 * is checked too.
 */
#include "state/window_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_window_controls.h"

namespace kivo {
namespace {

using testing::FakeWindowControls;

constexpr const char* kRecord =
    R"({"width":900,"height":700,"x":100,"y":50,"prev_x":10,"prev_y":20,)"
    R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false})";
// The same values as the text above, in the order shared by the struct and the array form of the
// file: width, height, x, y, previous x and y, then maximized, visible, decorated and fullscreen.
// The records below are written in this order as well.
const WindowStateRecord kParsed{900, 700, 100, 50, 10, 20, false, true, true, false};

// An accepted text other than `{}` must hold exactly one record, "main", equal to kParsed, because
// the loop checks for that.
struct FileCase {
    const char* name;
    std::string text;
    bool accepted;
};

TEST(WindowStateFile, AcceptsWholeRecordsAndRefusesTheFileForAnyBadOne) {
    // One bad record refuses the whole file, even beside a good one. A repeated key is refused
    // although both values are 900. The limits are exact: 4294967296 is the first width past
    // unsigned 32 bits, and 2147483648 the first x past signed 32 bits.
    const std::vector<FileCase> cases = {
        {"object form", std::string(R"({"main":)") + kRecord + "}", true},
        {"array form", R"({"main":[900,700,100,50,10,20,false,true,true,false]})", true},
        {"unknown keys are ignored", R"({"main":{"extra":[1],"width":900,"height":700,"x":100,"y":50,"prev_x":10,)"
                                     R"("prev_y":20,"maximized":false,"visible":true,"decorated":true,"fullscreen":false,"z":0}})",
         true},
        {"no records", "{}", true},
        {"missing prev_x", R"({"main":{"width":900,"height":700,"x":100,"y":50,"prev_y":20,)"
                           R"("maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
         false},
        {"a repeated key in a record", R"({"main":{"width":900,"width":900,"height":700,"x":100,"y":50,"prev_x":10,)"
                                       R"("prev_y":20,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
         false},
        {"a repeated label", std::string(R"({"main":)") + kRecord + R"(,"main":)" + kRecord + "}", false},
        {"a string where a number belongs", R"({"main":["900",700,100,50,10,20,false,true,true,false]})", false},
        {"a negative width", R"({"main":[-1,700,100,50,10,20,false,true,true,false]})", false},
        {"a fractional width", R"({"main":[900.5,700,100,50,10,20,false,true,true,false]})", false},
        {"a width beyond 32 bits", R"({"main":[4294967296,700,100,50,10,20,false,true,true,false]})", false},
        {"x beyond a signed 32-bit value", R"({"main":[900,700,2147483648,50,10,20,false,true,true,false]})", false},
        {"a number where a flag belongs", R"({"main":[900,700,100,50,10,20,0,true,true,false]})", false},
        {"nine values", R"({"main":[900,700,100,50,10,20,false,true,true]})", false},
        {"eleven values", R"({"main":[900,700,100,50,10,20,false,true,true,false,1]})", false},
        {"a good record beside a bad one", std::string(R"({"main":)") + kRecord + R"(,"other":null})", false},
        {"not JSON", R"({"main":{"width":9)", false},
        {"an empty file", "", false},
        {"a list at the top", "[]", false},
    };
    for (const auto& c : cases) {
        auto table = parseWindowStateFile(c.text);
        EXPECT_EQ(table.ok(), c.accepted) << c.name;
        // A refused text has no table to look into, and `{}` is accepted with an empty one, so
        // neither is searched for "main".
        if (table && c.text != "{}") {
            ASSERT_EQ(table->size(), 1u) << c.name;
            EXPECT_EQ(table->at("main"), kParsed) << c.name;
        }
    }
}

TEST(WindowStateFile, IsWrittenPrettyPrintedInRecordOrderAndReadsBack) {
    // The numbers all differ and one is negative, so two swapped fields or a lost sign would show
    // in the text.
    const WindowStateTable table{{"main", {1280, 800, -5, 30, 7, 8, true, false, true, false}}};
    const std::string text = serializeWindowStateFile(table);
    // Comparing the text itself also fixes the key order, the indentation and the missing final
    // newline, none of which a comparison of parsed JSON would notice.
    EXPECT_EQ(text,
              "{\n"
              "  \"main\": {\n"
              "    \"width\": 1280,\n"
              "    \"height\": 800,\n"
              "    \"x\": -5,\n"
              "    \"y\": 30,\n"
              "    \"prev_x\": 7,\n"
              "    \"prev_y\": 8,\n"
              "    \"maximized\": true,\n"
              "    \"visible\": false,\n"
              "    \"decorated\": true,\n"
              "    \"fullscreen\": false\n"
              "  }\n"
              "}");
    auto back = parseWindowStateFile(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, table);
    EXPECT_EQ(serializeWindowStateFile({}), "{}");
}

TEST(WindowStateFlags, SixBitsAreValid) {
    // Absent flags mean all of them, but an explicit 0 stays 0 and selects nothing; the two must
    // not be mixed up.
    EXPECT_EQ(*checkStateFlags(std::nullopt), SavedStateFlags::All);
    EXPECT_EQ(*checkStateFlags(0u), 0u);
    // 63 is 1+2+4+8+16+32, the six valid bits together. 64 is the next bit up and is refused, not
    // masked away.
    EXPECT_EQ(*checkStateFlags(63u), 63u);
    auto invalid = checkStateFlags(64u);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "Invalid state flags bits: 64");
}

// A saved window opens where it was when that is on a monitor, else in the
// middle of the first (primary) one, and never larger than its monitor.
TEST(WindowStateMonitors, ASavedWindowIsKeptOnAMonitor) {
    // The primary screen covers x from 1920 up to 3200 and y up to 1000; the other lies to its
    // left, from 0,0 to 1920,1050. Being listed first is what makes a screen the fallback, not its
    // coordinates.
    const std::vector<MonitorArea> screens{{1920, 0, 1280, 1000}, {0, 0, 1920, 1050}};  // primary first
    // One shared pixel is enough to stay: at -799,-599 an 800x600 window reaches 1,1, but at
    // -800,-600 it ends at 0,0 and shares nothing. It then goes to the middle of the primary
    // screen: 1920 + (1280-800)/2 = 2160 and (1000-600)/2 = 200. An oversized window on a screen
    // keeps its place and is only cut to size. With no monitors listed, nothing changes.
    struct Case {
        const char* name;
        PixelPoint place;
        PixelSize size;
        std::vector<MonitorArea> monitors;
        WindowPlacement expected;
    } cases[] = {
        {"on a monitor", {100, 100}, {800, 600}, screens, {{100, 100}, {800, 600}}},
        {"only its far corner on one", {-799, -599}, {800, 600}, screens, {{-799, -599}, {800, 600}}},
        {"just off every monitor", {-800, -600}, {800, 600}, screens, {{2160, 200}, {800, 600}}},
        {"across two monitors", {1520, 480}, {800, 600}, screens, {{1520, 480}, {800, 600}}},
        {"right of both", {3200, 0}, {800, 600}, screens, {{2160, 200}, {800, 600}}},
        {"below both", {100, 1100}, {800, 600}, screens, {{2160, 200}, {800, 600}}},
        {"larger than the monitor it is on", {100, 50}, {2500, 1400}, screens, {{100, 50}, {1920, 1050}}},
        {"larger and off every monitor", {-5000, 0}, {2500, 1400}, screens, {{1920, 0}, {1280, 1000}}},
        {"no monitors to go by", {-5000, 0}, {2500, 1400}, {}, {{-5000, 0}, {2500, 1400}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(placeOnMonitors(c.place, c.size, c.monitors), c.expected);
    }
}

struct ApplyCase {
    const char* name;
    // Must hold a record in each case, as the loops dereference it without a check.
    std::optional<WindowStateRecord> saved;
    std::uint32_t flags;
    // The exact calls expected on the window, in order. A call that is missing, extra or out of
    // order fails the case.
    std::vector<std::string> operations;
};

TEST(WindowStateApply, CarriesTheSavedRecordOntoTheWindow) {
    // Its x and y are the maximised corner, 0,0. The place to return to is the previous one,
    // 240,180, and that is where the window must be put.
    const WindowStateRecord maximized{900, 700, 0, 0, 240, 180, true, true, true, false};
    // Both of its places lie outside the fake's 1920x1080 monitor, so the window is centred:
    // (1920-900)/2 = 510 and (1080-700)/2 = 190.
    const WindowStateRecord offScreen{900, 700, 2500, 1300, 2400, 1200, false, true, true, false};
    // A hidden window is simply not shown, with no call to hide it, whereas the decoration and
    // full-screen state are set explicitly whether true or false.
    const WindowStateRecord hidden{900, 700, 100, 50, 10, 20, false, false, false, true};
    // Only the size is cut, to 1920x1080. The place 100,50 is on the monitor and stays, even
    // though the window then reaches past its edges.
    const WindowStateRecord tooLarge{2600, 1500, 100, 50, 0, 0, false, true, true, false};
    // With fewer flags only the matching calls are made: `Size` alone does not maximise a
    // maximised record, and without `Visible` the window is not shown.
    const std::vector<ApplyCase> cases = {
        {"a normal window, all flags", kParsed, SavedStateFlags::All,
         {"setDecorated(true)", "setOuterPosition(100,50)", "setInnerSize(900x700)", "setFullscreen(false)",
          "showAndFocus"}},
        {"a maximised window goes to its place before maximising", maximized, SavedStateFlags::All,
         {"setDecorated(true)", "setOuterPosition(240,180)", "setInnerSize(900x700)", "maximize",
          "setFullscreen(false)", "showAndFocus"}},
        {"a monitor that is gone: the middle of the one there is", offScreen, SavedStateFlags::All,
         {"setDecorated(true)", "setOuterPosition(510,190)", "setInnerSize(900x700)", "setFullscreen(false)",
          "showAndFocus"}},
        {"larger than the monitor", tooLarge, SavedStateFlags::All,
         {"setDecorated(true)", "setOuterPosition(100,50)", "setInnerSize(1920x1080)", "setFullscreen(false)",
          "showAndFocus"}},
        {"a hidden, undecorated full-screen window", hidden, SavedStateFlags::All,
         {"setDecorated(false)", "setOuterPosition(100,50)", "setInnerSize(900x700)", "setFullscreen(true)"}},
        {"size only", maximized, SavedStateFlags::Size, {"setInnerSize(900x700)"}},
        {"position and maximised", maximized, SavedStateFlags::Position | SavedStateFlags::Maximized,
         {"setOuterPosition(240,180)", "maximize"}},
    };
    for (const auto& c : cases) {
        FakeWindowControls window;
        WindowStateTable table{{"main", *c.saved}};
        ASSERT_TRUE(applyWindowState(table, "main", window, c.flags)) << c.name;
        EXPECT_EQ(window.log, c.operations) << c.name;
        // The window may get a corrected place or size, as in the off-screen case, but the table
        // keeps the saved values.
        EXPECT_EQ(table.at("main"), *c.saved) << c.name << ": applying changes no record";
    }
}

TEST(WindowStateApply, WithoutASavedRecordTakesThePresentStateAndShowsTheWindow) {
    // Runs once with no entry and once with a default-made one. Both count as nothing saved, so
    // the window keeps its own geometry and the record is filled from it.
    for (const bool emptyRecord : {false, true}) {
        FakeWindowControls window;
        window.position = {320, 140};
        window.size = {1280, 800};
        WindowStateTable table;
        if (emptyRecord) table["main"] = WindowStateRecord{};
        ASSERT_TRUE(applyWindowState(table, "main", window, SavedStateFlags::All));
        EXPECT_EQ(window.log, std::vector<std::string>{"showAndFocus"});
        // Visibility is the one read before the window is shown.
        EXPECT_EQ(table.at("main"), (WindowStateRecord{1280, 800, 320, 140, 0, 0, false, false, true, false}));
    }
    FakeWindowControls window;
    WindowStateTable table;
    // With `Size` alone, only the size is read from the window. The other fields keep the defaults
    // of a new record, so `visible` is true here although the fake window is still hidden.
    ASSERT_TRUE(applyWindowState(table, "main", window, SavedStateFlags::Size));
    EXPECT_TRUE(window.log.empty()) << "no Visible flag, nothing shown";
    EXPECT_EQ(table.at("main"), (WindowStateRecord{1280, 800, 0, 0, 0, 0, false, true, true, false}));
}

TEST(WindowStateApply, TheFirstFailingOperationEndsIt) {
    FakeWindowControls window;
    // The failure sits in the middle of the sequence, so the log can show that earlier steps were
    // done and later ones were not tried.
    window.failing["setInnerSize"] = "window not found";
    WindowStateTable table{{"main", kParsed}};
    auto applied = applyWindowState(table, "main", window, SavedStateFlags::All);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "window not found");
    // A failed call is not logged. The steps before it are not undone, so the window keeps its new
    // decoration and place.
    EXPECT_EQ(window.log, (std::vector<std::string>{"setDecorated(true)", "setOuterPosition(100,50)"}));

    FakeWindowControls unreadable;
    unreadable.failing["outerPosition"] = "no position";
    WindowStateTable empty;
    auto recorded = applyWindowState(empty, "main", unreadable, SavedStateFlags::All);
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), "no position");
    // A failed read must not leave a half-filled record in the table, where it could later be
    // saved or restored as if it were real.
    EXPECT_FALSE(empty.contains("main"));
}

// Where the window system gives no place (Wayland), it takes none either:
// the window is left where the window system puts it, on a monitor, and
// the saved place stays as it was.
TEST(WindowStateApply, WithoutPlacesTheSavedPlaceIsKeptAndTheRestStillApplies) {
    const WindowStateRecord maximized{900, 700, 0, 0, 240, 180, true, true, true, false};
    const WindowStateRecord fullscreen{900, 700, 100, 50, 10, 20, false, true, true, true};
    // Here the saved place is useless and the size too large. With no place to set, the size must
    // still be cut to the monitor: 2600x1500 becomes 1920x1080.
    const WindowStateRecord offScreen{2600, 1500, 9000, 9000, 0, 0, false, true, true, false};
    // The calls are those of a window with a known place, less `setOuterPosition`. With the
    // position flag alone nothing is left to do, and that still counts as success.
    const std::vector<ApplyCase> cases = {
        {"a normal window", kParsed, SavedStateFlags::All,
         {"setDecorated(true)", "setInnerSize(900x700)", "setFullscreen(false)", "showAndFocus"}},
        {"maximised", maximized, SavedStateFlags::All,
         {"setDecorated(true)", "setInnerSize(900x700)", "maximize", "setFullscreen(false)", "showAndFocus"}},
        {"full screen", fullscreen, SavedStateFlags::All,
         {"setDecorated(true)", "setInnerSize(900x700)", "setFullscreen(true)", "showAndFocus"}},
        {"saved off every monitor: the size still fits one", offScreen, SavedStateFlags::All,
         {"setDecorated(true)", "setInnerSize(1920x1080)", "setFullscreen(false)", "showAndFocus"}},
        {"position only", kParsed, SavedStateFlags::Position, {}},
    };
    for (const auto& c : cases) {
        FakeWindowControls window;
        window.positionKnown = false;
        WindowStateTable table{{"main", *c.saved}};
        ASSERT_TRUE(applyWindowState(table, "main", window, c.flags)) << c.name;
        EXPECT_EQ(window.log, c.operations) << c.name;
        // The place that could not be used must survive in the table, so that it is still there
        // for a later start.
        EXPECT_EQ(table.at("main"), *c.saved) << c.name;
    }

    FakeWindowControls fresh;
    fresh.positionKnown = false;
    WindowStateTable empty;
    ASSERT_TRUE(applyWindowState(empty, "main", fresh, SavedStateFlags::All));
    // The place stays 0,0 because the window gives none. The rest is still read, including that
    // the window was hidden before it was shown.
    EXPECT_EQ(empty.at("main"), (WindowStateRecord{1280, 800, 0, 0, 0, 0, false, false, true, false}))
        << "no place is made up for the first record";
}

TEST(WindowStateUpdate, WithoutPlacesTheSavedPlaceIsKept) {
    FakeWindowControls window;
    window.positionKnown = false;
    window.size = {1000, 750};
    window.fullscreen = true;
    WindowStateRecord record = kParsed;
    ASSERT_TRUE(updateWindowState(record, window, SavedStateFlags::All));
    // Size, visibility and full-screen state come from the window, which is still hidden in the
    // fake, while 100,50 and 10,20 come from the old record.
    EXPECT_EQ(record, (WindowStateRecord{1000, 750, 100, 50, 10, 20, false, false, true, true}));
}

struct UpdateCase {
    const char* name;
    bool maximized;
    bool minimized;
    PixelSize size;
    std::uint32_t flags;
    WindowStateRecord expected;
};

TEST(WindowStateUpdate, ReadsTheWindowButKeepsTheNormalGeometryWhileMaximisedOrMinimised) {
    // Before: kParsed (900x700 at 100,50, prev 10,20). The window now: 1000x750 at 400,300, full screen.
    const std::vector<UpdateCase> cases = {
        {"a normal window", false, false, {1000, 750}, SavedStateFlags::All,
         {1000, 750, 400, 300, 10, 20, false, true, false, true}},
        {"maximised", true, false, {1000, 750}, SavedStateFlags::All, {900, 700, 100, 50, 10, 20, true, true, false, true}},
        {"minimised", false, true, {1000, 750}, SavedStateFlags::All, {900, 700, 100, 50, 10, 20, false, true, false, true}},
        {"a side of zero is not a size", false, false, {0, 750}, SavedStateFlags::All,
         {900, 700, 400, 300, 10, 20, false, true, false, true}},
        {"size only", false, false, {1000, 750}, SavedStateFlags::Size, {1000, 750, 100, 50, 10, 20, false, true, true, false}},
        {"position only", false, false, {1000, 750}, SavedStateFlags::Position,
         {900, 700, 400, 300, 10, 20, false, true, true, false}},
        {"nothing", true, false, {1000, 750}, 0, kParsed},
    };
    for (const auto& c : cases) {
        FakeWindowControls window;
        window.maximized = c.maximized;
        window.minimized = c.minimized;
        window.size = c.size;
        window.position = {400, 300};
        window.visible = true;
        window.decorated = false;
        // The window differs from kParsed in place, decoration and full-screen state, so a field
        // read without its flag would show up in the record.
        window.fullscreen = true;
        WindowStateRecord record = kParsed;
        ASSERT_TRUE(updateWindowState(record, window, c.flags)) << c.name;
        EXPECT_EQ(record, c.expected) << c.name;
        // The log holds operations, not reads, so an update must leave it empty.
        EXPECT_TRUE(window.log.empty()) << c.name << ": an update changes nothing on the window";
    }
    FakeWindowControls window;
    // A failed read must surface as the update's own error, with its text unchanged.
    window.failing["isFullscreen"] = "window not found";
    WindowStateRecord record = kParsed;
    auto updated = updateWindowState(record, window, SavedStateFlags::All);
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error(), "window not found");
}

TEST(WindowStateEvents, MovesKeepThePreviousPlaceAndResizesOnlyCountForANormalWindow) {
    WindowStateRecord record = kParsed;  // at 100,50, prev 10,20
    // Passed by reference and carried from call to call. It tells a later report whether the
    // window already stood at its maximised place.
    bool atMaximizedPlace = false;
    // The two booleans say whether the window is minimised and whether it is maximised, in that
    // order. A normal move pushes the old place, 100,50, into the previous one.
    recordWindowMove(record, {300, 200}, false, false, atMaximizedPlace);
    EXPECT_EQ((PixelPoint{record.x, record.y}), (PixelPoint{300, 200}));
    EXPECT_EQ((PixelPoint{record.prevX, record.prevY}), (PixelPoint{100, 50}));
    // A report of the same place (a resize, a state change) is no move.
    recordWindowMove(record, {300, 200}, false, false, atMaximizedPlace);
    // If the repeated report counted as a move, the previous place would become 300,200 and the
    // real one would be lost.
    EXPECT_EQ((PixelPoint{record.prevX, record.prevY}), (PixelPoint{100, 50}));
    recordWindowMove(record, {0, 0}, true, false, atMaximizedPlace);
    EXPECT_EQ((PixelPoint{record.x, record.y}), (PixelPoint{300, 200})) << "minimised windows do not move";
    // Maximising moves the window to the corner; the place before stays.
    recordWindowMove(record, {0, 0}, false, true, atMaximizedPlace);
    EXPECT_EQ(record.x, 0);
    EXPECT_EQ((PixelPoint{record.prevX, record.prevY}), (PixelPoint{300, 200}));
    // Now set, so that a further report while maximised can change x and y but not the place to
    // return to.
    EXPECT_TRUE(atMaximizedPlace);

    // Neither this maximised size nor the minimised one below may replace 900x700, the size the
    // window returns to. Only the later report with both booleans false is recorded.
    recordWindowResize(record, {1920, 1040}, false, true);
    recordWindowResize(record, {160, 40}, true, false);
    EXPECT_EQ((PixelSize{record.width, record.height}), (PixelSize{900, 700}));
    recordWindowResize(record, {1000, 640}, false, false);
    EXPECT_EQ((PixelSize{record.width, record.height}), (PixelSize{1000, 640}));
}

// Window managers report a maximise as one move or several (openbox moves
// the frame by its border first, then to the work area's corner): the place
// to return to must be the last place the window had before, whatever came
// between.
TEST(WindowStateEvents, TheSavedPlaceToReturnToSurvivesEveryReportOfAMaximise) {
    struct Move {
        PixelPoint to;
        bool maximized;
    };
    struct Case {
        const char* name;
        PixelPoint at, prev;
        // Where the window stands before the first move: true for one that was opened or left
        // maximised, whose `prev` is already the place to return to.
        bool atMaximizedPlace;
        // Take the two-move maximise from 200,150. The report of 199,149 saves 200,150 as the
        // previous place and sets the flag; the report of 0,0 finds the flag set and changes only
        // x and y. In the last case the normal moves must clear the flag again, or 500,400 would
        // not be saved when the window is maximised once more.
        std::vector<Move> moves;
        PixelPoint endAt, endPrev;
    } cases[] = {
        {"maximised in one move", {200, 150}, {10, 20}, false, {{{0, 0}, true}}, {0, 0}, {200, 150}},
        {"maximised in two moves", {200, 150}, {10, 20}, false, {{{199, 149}, true}, {{0, 0}, true}}, {0, 0},
         {200, 150}},
        {"opened maximised, then reported at another corner", {0, 0}, {200, 150}, true,
         {{{-1, -1}, true}, {{0, 0}, true}}, {0, 0}, {200, 150}},
        {"maximised on another monitor", {0, 0}, {200, 150}, true, {{{1920, 0}, true}}, {1920, 0}, {200, 150}},
        {"un-maximised, moved, maximised again", {0, 0}, {200, 150}, true,
         {{{200, 150}, false}, {{500, 400}, false}, {{499, 399}, true}, {{0, 0}, true}}, {0, 0}, {500, 400}},
    };
    for (const auto& c : cases) {
        WindowStateRecord record = kParsed;
        // Only the places matter here; the size and states of kParsed are not checked afterwards.
        record.x = c.at.x, record.y = c.at.y, record.prevX = c.prev.x, record.prevY = c.prev.y;
        // Lives outside the move loop so that each report sees what the one before left, and is
        // set anew for each case.
        bool atMaximizedPlace = c.atMaximizedPlace;
        for (const Move& move : c.moves) recordWindowMove(record, move.to, false, move.maximized, atMaximizedPlace);
        EXPECT_EQ((PixelPoint{record.x, record.y}), c.endAt) << c.name;
        EXPECT_EQ((PixelPoint{record.prevX, record.prevY}), c.endPrev) << c.name;
    }
}

}  // namespace
}  // namespace kivo
