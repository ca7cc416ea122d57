// Whether the status-notifier watcher knows one of our tray items, decided
// over plain data. The indicator library registers each item with the
// watcher itself, but it can lose its first registration at start-up
// (core/tray_registration_repair.h says how); these are the facts the shell
// reads to notice that, and the rule for registering the item again. No
// GLib here: the bus side hands in what it read.
//
//   TrayItemFacts facts;
//   facts.shown = true;
//   facts.itemPathConfirmed = menuBelongsToItem(menuPath, itemPath);
//   facts.watcherPresent = true;
//   facts.listedByWatcher = watcherListsItem(entries, ":1.5", itemPath);
//   if (needsRegistering(facts)) { /* RegisterStatusNotifierItem(itemPath) */ }
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// The object path the indicator library exports the item of `indicatorId`
// under: its id below /org/ayatana/NotificationItem, every byte other than
// an ASCII letter, digit or "_" written as "_".
std::string indicatorItemPath(std::string_view indicatorId);

// Whether the library's menu object (`menuPath`, read from the indicator)
// sits where it does under an item at `itemPath`: the check that the library
// lays its objects out as indicatorItemPath assumes.
bool menuBelongsToItem(std::string_view menuPath, std::string_view itemPath);

// Whether the watcher's RegisteredStatusNotifierItems `entries` name the
// item at `itemPath` of the bus connection `uniqueName`. Watchers write an
// item registered by object path as the sender's name followed by the path
// (GNOME Shell's AppIndicator extension with an "@" between them), and one
// registered by bus name as the name alone (its item then lives at
// /StatusNotifierItem).
bool watcherListsItem(const std::vector<std::string>& entries, std::string_view uniqueName,
                      std::string_view itemPath);

// What the shell knows of one item when it has asked the watcher.
struct TrayItemFacts {
    bool shown = false;              // the indicator's status is active
    bool itemPathConfirmed = false;  // menuBelongsToItem held for it
    bool libraryConnected = false;   // the library reported reaching a watcher
    bool watcherPresent = false;     // a watcher owns its name and answered
    bool listedByWatcher = false;
};

// True when the shell should register the item with the watcher itself: it
// is shown, a watcher is there but does not list it, and the library, which
// would say so once its own registration was answered, has not. An item
// whose path is not confirmed is never registered, so a library that lays
// its objects out otherwise cannot make the shell announce a path nobody
// serves.
bool needsRegistering(const TrayItemFacts& facts);

}  // namespace kivo
