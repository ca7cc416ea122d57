/*
 * Checks the pure decisions behind putting a tray item on the bus again: which object path an id
 * gives, whether a menu is the item's own, whether a watcher already lists the item, and whether
 * to register it. Each test is a table of named cases, many of them near misses that a plain
 * prefix comparison would get wrong. No bus is needed, as the functions take strings and plain
 * facts.
 */
#include "core/tray_registration.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

// Letters, digits and underscores stay, and each other byte becomes one underscore, since a D-Bus
// path element allows nothing else. The two bytes \xc3\xa9 therefore give two underscores. The
// mapping loses information: ids that differ only in a dash or a dot share a path.
TEST(TrayRegistration, ItemPathOfAnIndicatorId) {
    struct Case {
        const char* name;
        std::string id;
        std::string path;
    };
    const Case cases[] = {
        {"the shell's icon", "chat.kivo.desktop-tray-main-1", "/org/ayatana/NotificationItem/chat_kivo_desktop_tray_main_1"},
        {"letters, digits and underscores stay", "Upper_case_9", "/org/ayatana/NotificationItem/Upper_case_9"},
        {"a leading digit stays", "9start", "/org/ayatana/NotificationItem/9start"},
        {"space, slash, plus and tilde", "a b/c+d~1", "/org/ayatana/NotificationItem/a_b_c_d_1"},
        {"each byte of a multibyte character", "caf\xc3\xa9", "/org/ayatana/NotificationItem/caf__"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(indicatorItemPath(c.id), c.path);
    }
}

// The menu must be exactly the item's path plus "/Menu". A prefix test would take app_10/Menu for
// a menu of app_1, and an empty item must match nothing, although "" plus "/Menu" equals the menu
// given in that row.
TEST(TrayRegistration, MenuBelongsToItem) {
    const std::string item = "/org/ayatana/NotificationItem/app_1";
    struct Case {
        const char* name;
        std::string menu;
        std::string item;
        bool belongs;
    };
    const Case cases[] = {
        {"the menu below its item", item + "/Menu", item, true},
        {"another item's menu", "/org/ayatana/NotificationItem/app_2/Menu", item, false},
        {"an item whose id extends ours", item + "0/Menu", item, false},
        {"a menu deeper down", item + "/x/Menu", item, false},
        {"a menu elsewhere", "/MenuBar", item, false},
        {"no menu", "", item, false},
        {"no item", "/Menu", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(menuBelongsToItem(c.menu, c.item), c.belongs);
    }
}

// An entry matches when it is the connection's name followed by the path, either directly or with
// one "@" between. A bare name stands for the default path /StatusNotifierItem. Both ends must
// match in full: ":1.55" begins with ":1.5", and app_10 begins with app_1.
TEST(TrayRegistration, WatcherListsItem) {
    const std::string path = "/org/ayatana/NotificationItem/app_1";
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        std::string path;
        bool listed;
    };
    const Case cases[] = {
        {"registered by path", {":1.5" + path}, path, true},
        {"among others", {"org.kde.StatusNotifierItem-40-1", ":1.9/x", ":1.5" + path}, path, true},
        {"nothing registered", {}, path, false},
        {"another connection's item at the same path", {":1.6" + path}, path, false},
        {"a connection whose name extends ours", {":1.55" + path}, path, false},
        {"our other item", {":1.5/org/ayatana/NotificationItem/app_2"}, path, false},
        {"an item whose id extends ours", {":1.5" + path + "0"}, path, false},
        {"as GNOME Shell's AppIndicator extension lists it", {":1.5@" + path}, path, true},
        {"another connection's item, GNOME-style", {":1.6@" + path}, path, false},
        {"a connection whose name extends ours, GNOME-style", {":1.55@" + path}, path, false},
        {"another separator", {":1.5#" + path}, path, false},
        {"by bus name, at the default path", {":1.5"}, "/StatusNotifierItem", true},
        {"by bus name, while ours is elsewhere", {":1.5"}, path, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(watcherListsItem(c.entries, ":1.5", c.path), c.listed);
    }
    // With an empty connection name nothing counts as listed, even where the entry ends in the
    // right path.
    EXPECT_FALSE(watcherListsItem({":1.5" + path}, "", path)) << "no connection";
}

TEST(TrayRegistration, RegisterOnlyAShownConfirmedItemAWatcherLacks) {
    // The one combination that calls for registering. listedByWatcher and libraryConnected keep
    // their defaults, which the first row relies on being false.
    TrayItemFacts lost;
    lost.shown = true;
    lost.itemPathConfirmed = true;
    lost.watcherPresent = true;
    struct Case {
        const char* name;
        TrayItemFacts facts;
        bool registers;
    };
    // Copies the baseline and changes a single fact, so each row expecting false proves that this
    // one condition is enough to prevent registering.
    auto with = [&](auto change) {
        TrayItemFacts facts = lost;
        change(facts);
        return facts;
    };
    const Case cases[] = {
        {"lost: shown, unlisted, library not connected", lost, true},
        {"listed by the watcher", with([](auto& f) { f.listedByWatcher = true; }), false},
        {"the library reports its registration", with([](auto& f) { f.libraryConnected = true; }), false},
        {"hidden", with([](auto& f) { f.shown = false; }), false},
        {"no watcher to register with", with([](auto& f) { f.watcherPresent = false; }), false},
        {"the library lays its objects out otherwise", with([](auto& f) { f.itemPathConfirmed = false; }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(needsRegistering(c.facts), c.registers);
    }
}

}  // namespace
}  // namespace kivo
