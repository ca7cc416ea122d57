// Works around a start-up race in the indicator library, which loses the
// first registration of an item with the status-notifier watcher.
//
// A new indicator asks GLib for the session-bus connection and starts
// watching the watcher's bus name at the same moment. GLib answers the
// connection request through a worker thread; on a loaded machine the
// watch's answer (one round trip to the bus) can come first. The library
// then tries to make its watcher proxy without a connection (GLib logs a
// critical for g_dbus_proxy_new), so it never registers the item, and it
// does not try again while that watcher stays. The item and its menu are on
// the bus, yet no panel lists it.
//
// The shell notices from outside: when an indicator is shown while a watcher
// is there, when a watcher appears, and when the library reports losing its
// watcher, it asks the watcher which items it holds, and registers a missing
// one itself from the library's own connection (GLib's shared session bus),
// as the library would have. The decision is core/tray_registration.h. This
// can go once the library makes its watcher proxy only after its connection
// has arrived.
//
// Main thread only; the checks run on the default main context.
//
//   auto registration = TrayRegistration::follow(indicatorItemPath(indicatorId));
//   registration->setMenuPath(menuPath);   // after the library has the menu
//   registration->setShown(true);          // after the status is active
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kivo {

class TrayRegistration : public std::enable_shared_from_this<TrayRegistration> {
public:
    // The item at `itemPath`, followed for as long as the returned object
    // lives.
    static std::shared_ptr<TrayRegistration> follow(std::string itemPath);

    // The object path of the library's menu for the item; empty when unknown.
    void setMenuPath(std::string_view menuPath);
    void setShown(bool shown);
    // The library's connection-changed signal.
    void setLibraryConnected(bool connected);

    // Asks the watcher now, unless a check is already running (it then runs
    // once more after that one).
    void check();

private:
    // One check's steps over the bus (tray_registration_repair.cpp).
    friend struct TrayRegistrationCheck;
    explicit TrayRegistration(std::string itemPath) : itemPath_(std::move(itemPath)) {}

    std::string itemPath_;
    bool itemPathConfirmed_ = false;
    bool shown_ = false;
    bool libraryConnected_ = false;
    bool checking_ = false;
    bool checkAgain_ = false;
};

}  // namespace kivo
