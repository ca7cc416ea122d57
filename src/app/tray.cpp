#include "app/tray.h"

#include <gtk/gtk.h>

#include "app/shell_app.h"
#include "core/gobject_ptr.h"
#include "core/main_thread.h"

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

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::build(ShellApp& app, const TrayIconOptions& options) {
    requireMainThread("TrayIcon::build");
    auto tray = IndicatorTray::create(app.context().identity().identifier, options.id);
    if (!tray) return std::move(tray).takeError();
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
