#include "core/tray_registration_repair.h"

#include <gio/gio.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/gobject_ptr.h"
#include "core/main_thread.h"
#include "core/tray_registration.h"

namespace kivo {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";

using GVariantPtr = std::unique_ptr<GVariant, FreeWith<g_variant_unref>>;

// The items followed, and what the watch on the watcher's name said last.
// The watch lives as long as the process.
struct Followed {
    std::vector<std::weak_ptr<TrayRegistration>> registrations;
    guint watch = 0;
    bool watcherPresent = false;
};

Followed& followed() {
    static Followed state;
    return state;
}

void checkEveryFollowedItem() {
    auto& list = followed().registrations;
    std::erase_if(list, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : list)
        if (auto registration = weak.lock()) registration->check();
}

void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    followed().watcherPresent = true;
    checkEveryFollowedItem();
}

void onWatcherVanished(GDBusConnection*, const gchar*, gpointer) { followed().watcherPresent = false; }

// The watcher's RegisteredStatusNotifierItems from a Properties.Get reply;
// none when the reply holds something else.
std::optional<std::vector<std::string>> registeredEntries(GVariant* reply) {
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    GVariantPtr value(boxed);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY)) return std::nullopt;
    std::vector<std::string> entries;
    gsize count = 0;
    std::unique_ptr<const gchar*, FreeWith<g_free>> strings(g_variant_get_strv(value.get(), &count));
    for (gsize i = 0; i < count; ++i) entries.emplace_back(strings.get()[i]);
    return entries;
}

template <class T>
std::unique_ptr<T> adopt(gpointer data) {
    return std::unique_ptr<T>(static_cast<T*>(data));
}

}  // namespace

// One check, in the steps the library takes for its own registration: the
// shared connection, the watcher's owner, a proxy for the watcher made as the
// library makes its own (a StartServiceByName and a GetNameOwner), and only
// then the question. Every step waits for the reply to a message sent on the
// library's connection, which the bus answers in order, so a registration
// the library sends once its proxy is made normally reaches the watcher
// before the question, and the check finds the item listed. Should the
// question overtake it, the watcher gets the same item twice and keeps one.
// A step passes its state on to the next callback with release(); what the
// call needs from the state is read into locals first, since the order in
// which a call's arguments are evaluated is unspecified.
struct TrayRegistrationCheck {
    using Owned = std::unique_ptr<TrayRegistrationCheck>;

    std::weak_ptr<TrayRegistration> subject;
    GObjectPtr<GDBusConnection> connection;
    GObjectPtr<GDBusProxy> watcher;

    explicit TrayRegistrationCheck(std::weak_ptr<TrayRegistration> registration)
        : subject(std::move(registration)) {}

    // A check ends where its state is dropped, whichever step that is; one
    // asked for meanwhile runs then.
    ~TrayRegistrationCheck() {
        auto registration = subject.lock();
        if (!registration) return;
        registration->checking_ = false;
        if (std::exchange(registration->checkAgain_, false))
            postToMain([weak = subject] {
                if (auto again = weak.lock()) again->check();
            });
    }

    static void start(Owned check) { g_bus_get(G_BUS_TYPE_SESSION, nullptr, onConnection, check.release()); }

    static void onConnection(GObject*, GAsyncResult* result, gpointer data) {
        auto check = adopt<TrayRegistrationCheck>(data);
        check->connection.reset(g_bus_get_finish(result, nullptr));
        if (!check->connection || check->subject.expired()) return;
        GDBusConnection* connection = check->connection.get();
        g_dbus_connection_call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kWatcherName),
                               G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onOwner, check.release());
    }

    static void onOwner(GObject* source, GAsyncResult* result, gpointer data) {
        auto check = adopt<TrayRegistrationCheck>(data);
        // No owner: nothing to register with. The library registers when a
        // watcher appears, and the watch checks again then.
        GVariantPtr owner(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        if (!owner || check->subject.expired()) return;
        const auto flags = static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                                        G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS);
        GDBusConnection* connection = check->connection.get();
        g_dbus_proxy_new(connection, flags, nullptr, kWatcherName, kWatcherPath, kWatcherInterface,
                         nullptr, onProxy, check.release());
    }

    static void onProxy(GObject*, GAsyncResult* result, gpointer data) {
        auto check = adopt<TrayRegistrationCheck>(data);
        check->watcher.reset(g_dbus_proxy_new_finish(result, nullptr));
        if (!check->watcher || check->subject.expired()) return;
        GDBusProxy* watcher = check->watcher.get();
        if (!GCharPtr(g_dbus_proxy_get_name_owner(watcher))) return;
        g_dbus_proxy_call(watcher, "org.freedesktop.DBus.Properties.Get",
                          g_variant_new("(ss)", kWatcherInterface, "RegisteredStatusNotifierItems"),
                          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onEntries, check.release());
    }

    static void onEntries(GObject* source, GAsyncResult* result, gpointer data) {
        auto check = adopt<TrayRegistrationCheck>(data);
        GVariantPtr reply(g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, nullptr));
        auto registration = check->subject.lock();
        if (!reply || !registration) return;
        // A watcher that cannot say what it holds is left to the library.
        const auto entries = registeredEntries(reply.get());
        if (!entries) return;
        TrayItemFacts facts;
        facts.shown = registration->shown_;
        facts.itemPathConfirmed = registration->itemPathConfirmed_;
        facts.libraryConnected = registration->libraryConnected_;
        facts.watcherPresent = true;
        const char* uniqueName = g_dbus_connection_get_unique_name(check->connection.get());
        facts.listedByWatcher = watcherListsItem(*entries, uniqueName ? uniqueName : "", registration->itemPath_);
        if (!needsRegistering(facts)) return;
        g_printerr("tray item %s is missing from the status-notifier watcher; registering it again\n",
                   registration->itemPath_.c_str());
        GDBusProxy* watcher = check->watcher.get();
        g_dbus_proxy_call(watcher, "RegisterStatusNotifierItem",
                          g_variant_new("(s)", registration->itemPath_.c_str()), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                          onRegistered, check.release());
    }

    static void onRegistered(GObject* source, GAsyncResult* result, gpointer data) {
        auto check = adopt<TrayRegistrationCheck>(data);
        GError* error = nullptr;
        GVariantPtr reply(g_dbus_proxy_call_finish(G_DBUS_PROXY(source), result, &error));
        GErrorPtr owned(error);
        auto registration = check->subject.lock();
        if (!reply && registration)
            g_printerr("the status-notifier watcher refused tray item %s: %s\n", registration->itemPath_.c_str(),
                       error ? error->message : "no reason given");
    }
};

std::shared_ptr<TrayRegistration> TrayRegistration::follow(std::string itemPath) {
    std::shared_ptr<TrayRegistration> registration(new TrayRegistration(std::move(itemPath)));
    auto& state = followed();
    std::erase_if(state.registrations, [](const auto& weak) { return weak.expired(); });
    state.registrations.push_back(registration);
    if (state.watch == 0)
        state.watch = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       onWatcherAppeared, onWatcherVanished, nullptr, nullptr);
    return registration;
}

void TrayRegistration::setMenuPath(std::string_view menuPath) {
    itemPathConfirmed_ = menuBelongsToItem(menuPath, itemPath_);
}

void TrayRegistration::setShown(bool shown) {
    shown_ = shown;
    // Before the watch has answered, its answer starts the check.
    if (shown && followed().watcherPresent) check();
}

void TrayRegistration::setLibraryConnected(bool connected) {
    libraryConnected_ = connected;
    if (!connected && followed().watcherPresent) check();
}

void TrayRegistration::check() {
    requireMainThread("TrayRegistration::check");
    if (!shown_ || !itemPathConfirmed_) return;
    if (checking_) {
        checkAgain_ = true;
        return;
    }
    checking_ = true;
    TrayRegistrationCheck::start(std::make_unique<TrayRegistrationCheck>(weak_from_this()));
}

}  // namespace kivo
