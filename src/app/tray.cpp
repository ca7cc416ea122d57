#include "app/tray.h"

#include <gtk/gtk.h>

#include <string>
#include <utility>

#include "app/main_window.h"
#include "app/shell_app.h"
#include "core/gobject_ptr.h"
#include "core/main_thread.h"
#include "core/tray_registration.h"
#include "integration/single_instance.h"

namespace kivo {

namespace {

void onMenuItemActivate(GtkMenuItem* item, gpointer app) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kivo-menu-id"));
    static_cast<ShellApp*>(app)->dispatchMenuEvent(id ? id : "");
}

std::shared_ptr<GtkWidget> buildMenu(ShellApp& app, const std::vector<TrayMenuItem>& entries) {
    auto menu = sinkMenu(gtk_menu_new());
    for (const TrayMenuItem& entry : entries) {
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
        g_object_set_data_full(G_OBJECT(item), "kivo-menu-id", g_strdup(entry.id.c_str()), g_free);
        gtk_widget_set_sensitive(item, entry.enabled);
        g_signal_connect(item, "activate", G_CALLBACK(onMenuItemActivate), &app);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu.get()), item);
    }
    return menu;
}

// The method a status-notifier host calls on an item just before it passes
// on a click, with the activation token it made for that click (the
// StatusNotifierItem interface of KDE and freedesktop).
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kProvideTokenMethod[] = "ProvideXdgActivationToken";

// Where the indicator library exports its items.
const std::string& itemRoot() {
    static const std::string root = indicatorItemPath("");
    return root;
}

bool isTokenOffer(GDBusMessage* message) {
    return g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
           g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) == 0 &&
           g_strcmp0(g_dbus_message_get_member(message), kProvideTokenMethod) == 0 &&
           g_str_has_prefix(g_dbus_message_get_path(message), itemRoot().c_str());
}

// Runs on GDBus's worker thread for every message of the connection, so it
// only answers the offer and posts the token. Posted now, the token reaches
// the main thread before the menu click that follows it on the same
// connection, whose dispatch is queued there after it: the window that the
// click brings forward asks for focus with it.
GDBusMessage* takeTokenOffer(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer) {
    if (!incoming || !isTokenOffer(message)) return message;
    GObjectPtr<GDBusMessage> offer(message);
    GVariant* body = g_dbus_message_get_body(offer.get());
    GObjectPtr<GDBusMessage> reply;
    if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
        const char* token = nullptr;
        g_variant_get(body, "(&s)", &token);
        // A longer text is not a token; the click still comes, without one.
        if (std::string offered(token); !offered.empty() && offered.size() <= kMaxActivationTokenSize)
            postToMain([offered] { useActivationTokenForNextFocus(offered); });
        reply.reset(g_dbus_message_new_method_reply(offer.get()));
    } else {
        reply.reset(g_dbus_message_new_method_error_literal(offer.get(), "org.freedesktop.DBus.Error.InvalidArgs",
                                                            "ProvideXdgActivationToken takes (s token)"));
    }
    g_dbus_connection_send_message(connection, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    return nullptr;  // answered here: the library never sees it
}

// Works around the indicator library (Ayatana 0.5.92 and the older flavour)
// not serving ProvideXdgActivationToken: it answers UnknownMethod, and GNOME
// Shell's AppIndicator extension then stops offering tokens, so an "Open"
// chosen in the tray could not bring the window forward on Wayland, where a
// window takes focus only with a token. The shell answers the method itself,
// on the session connection the library shares (GLib's one per process), for
// every item the library exports, the page's included. It can go once the
// library serves the method.
void takeTrayActivationTokens() {
    (void)itemRoot();  // made here, on the main thread, before the filter reads it
    static bool started = false;
    if (std::exchange(started, true)) return;
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
            // Kept for the process: the filter is as long-lived as the icons.
            GDBusConnection* connection = g_bus_get_finish(result, nullptr);
            if (connection) g_dbus_connection_add_filter(connection, takeTokenOffer, nullptr, nullptr);
        },
        nullptr);
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::build(ShellApp& app, const TrayIconOptions& options) {
    requireMainThread("TrayIcon::build");
    auto tray = IndicatorTray::create(app.context().identity().identifier, options.id);
    if (!tray) return std::move(tray).takeError();
    takeTrayActivationTokens();
    std::unique_ptr<TrayIcon> icon(new TrayIcon());
    icon->tray_ = std::move(*tray);
    // An image that cannot be handed over leaves the icon without one.
    if (options.image) (void)icon->tray_->setIcon(options.image);
    if (options.title) icon->tray_->setTitle(options.title);
    icon->tray_->setTooltip(options.tooltip);
    if (options.menu) icon->tray_->setMenu(buildMenu(app, *options.menu));
    icon->tray_->setVisible(true);
    return icon;
}

}  // namespace kivo
