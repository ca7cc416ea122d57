/*
 * Builds GTK widgets from trees of menu nodes and shows them as context menus, window menu bars or
 * tray menus. fillShell and buildItem call each other to walk a tree; a Mount ties the root node
 * to its widget so that menusChanged can rebuild menu bars and tray menus in place. An activated
 * item finds its way back through its ActivationClosure and the shared ActivationSink to the
 * handler set by onActivation. For predefined items, perform carries out the action on a window,
 * through its web view, its controls or the About dialog.
 */
#include "bridge/services/menu_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/gobject_ptr.h"
#include "core/main_thread.h"
#include "core/pixbuf.h"
#include "core/tray_indicator.h"

namespace kivo {

namespace {

// Icons are scaled to a square with sides of this many pixels, whatever their own proportions.
constexpr int kIconSize = 16;

// Activations reach the presenter through this; a closure left on a widget
// after the presenter is gone finds it expired.
struct ActivationSink {
    // Kept once and shared by the built items, so a handler set later also reaches menus that
    // already exist.
    MenuPresenter::Activation activation;
};

// What one item's "activate" handler needs. The references are weak, so a widget keeps neither its
// node nor the presenter's sink alive; the label is a copy.
struct ActivationClosure {
    std::weak_ptr<MenuNode> node;
    std::weak_ptr<ActivationSink> sink;
    std::string windowLabel;
};

void onActivate(GtkMenuItem*, gpointer data) {
    auto* closure = static_cast<ActivationClosure*>(data);
    auto node = closure->node.lock();
    auto sink = closure->sink.lock();
    // The locked pointers keep node and sink alive for the whole call, even if the handler drops
    // the menu or the presenter.
    if (node && sink && sink->activation) sink->activation(node, closure->windowLabel);
}

// GLib calls this when the signal connection's closure goes, for instance with its item; it
// balances the new in buildItem.
void freeClosure(gpointer data, GClosure*) { delete static_cast<ActivationClosure*>(data); }

// What every item built for one shown menu shares.
struct BuildTarget {
    // Empty for tray menus, which belong to no window.
    std::string windowLabel;
    GtkAccelGroup* accelGroup = nullptr;  // window menu bars only: the keys work
    std::weak_ptr<ActivationSink> sink;
};

// Declared ahead because buildItem fills submenus with it while it builds its own items with
// buildItem.
void fillShell(GtkMenuShell* shell, const MenuNode& menu, const BuildTarget& target);

GtkWidget* itemLabel(const MenuNode& node, GtkWidget* item) {
    GtkWidget* label = gtk_accel_label_new(node.text.c_str());
    gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
    gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
    guint key = 0;
    GdkModifierType modifiers{};
    if (!node.accelerator.empty()) {
        gtk_accelerator_parse(node.accelerator.c_str(), &key, &modifiers);
        // Sets only the text drawn beside the label, so popups and tray menus show the shortcut
        // although they have no accelerator group; buildItem makes the key work.
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, modifiers);
    }
    return label;
}

// Returns a new widget that the caller must put in a shell. Separators need no label or handler
// and return at once; nodes that hold items get a submenu instead of a handler; the others end
// with "activate" connected.
GtkWidget* buildItem(const std::shared_ptr<MenuNode>& node, const BuildTarget& target) {
    if (node->kind == MenuKind::Predefined && node->predefined == PredefinedItem::Separator)
        return gtk_separator_menu_item_new();
    GtkWidget* item = node->kind == MenuKind::Check ? gtk_check_menu_item_new() : gtk_menu_item_new();
    GtkWidget* label = itemLabel(*node, item);
    if (node->kind == MenuKind::Icon && node->icon) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        // When no pixbuf can be made, the item still appears with its label alone.
        if (auto pixbuf = pixbufFromRgba(node->icon->view())) {
            GObjectPtr<GdkPixbuf> scaled(
                gdk_pixbuf_scale_simple(pixbuf.get(), kIconSize, kIconSize, GDK_INTERP_BILINEAR));
            // The image takes its own reference to the pixbuf, so scaled may release its one at
            // the end of the block.
            gtk_box_pack_start(GTK_BOX(box), gtk_image_new_from_pixbuf(scaled.get()), FALSE, FALSE, 0);
        }
        gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(item), box);
    } else {
        gtk_container_add(GTK_CONTAINER(item), label);
    }
    // Predefined items stay sensitive whatever their enabled flag says.
    gtk_widget_set_sensitive(item, node->kind == MenuKind::Predefined || node->enabled);
    if (node->kind == MenuKind::Check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
    // Returns before the handler is connected, so opening a submenu is not reported as an
    // activation.
    if (node->holdsItems()) {
        GtkWidget* submenu = gtk_menu_new();
        if (target.accelGroup) gtk_menu_set_accel_group(GTK_MENU(submenu), target.accelGroup);
        fillShell(GTK_MENU_SHELL(submenu), *node, target);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
        return item;
    }
    if (target.accelGroup && !node->accelerator.empty()) {
        guint key = 0;
        GdkModifierType modifiers{};
        gtk_accelerator_parse(node->accelerator.c_str(), &key, &modifiers);
        // GTK sets key to 0 for text it cannot parse, and then no shortcut is installed. A working
        // shortcut emits "activate" on the item, so it takes the same path as a click.
        if (key) gtk_widget_add_accelerator(item, "activate", target.accelGroup, key, modifiers, GTK_ACCEL_VISIBLE);
    }
    // Connected after the check state is set, which itself emits "activate".
    g_signal_connect_data(item, "activate", G_CALLBACK(onActivate),
                          new ActivationClosure{node, target.sink, target.windowLabel}, freeClosure, GConnectFlags{});
    return item;
}

void fillShell(GtkMenuShell* shell, const MenuNode& menu, const BuildTarget& target) {
    for (const auto& child : menu.items) {
        // Hidden nodes get no widget at all; the gtk_widget_show_all below would make one visible
        // again.
        if (!child->shown()) continue;
        GtkWidget* item = buildItem(child, target);
        gtk_menu_shell_append(shell, item);
        gtk_widget_show_all(item);
    }
}

void clearShell(GtkWidget* shell) {
    // The list is a copy, so destroying children does not disturb the walk. g_list_free releases
    // the list alone, and destroying an item also frees its closure.
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* child = children; child; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
    g_list_free(children);
}

// A menu shown for as long as it is mounted: a window's menu bar or a tray
// icon's menu. It is rebuilt from its root node when nodes change.
struct Mount {
    // A strong reference: it keeps the tree alive while mounted, which the weak node references in
    // the items' closures rely on.
    std::shared_ptr<MenuNode> root;
    std::shared_ptr<GtkWidget> shell;  // sinkMenu's: destroyed when the mount goes
    BuildTarget target;
    // Owns the group that target.accelGroup points to; empty for tray menus.
    GObjectPtr<GtkAccelGroup> accelGroup;
    GtkWidget* window = nullptr;  // weak: where the accelerator group is installed

    // GObject clears window if the toplevel is destroyed first, and then there is nothing to undo.
    // Otherwise the weak pointer must be removed, or GObject would later write into the freed
    // mount. Members are released after this body, so accelGroup is still valid here.
    ~Mount() {
        if (window) {
            g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
            gtk_window_remove_accel_group(GTK_WINDOW(window), accelGroup.get());
        }
    }

    // Replaces only the items. The shell stays the same widget, so a window or tray icon that
    // holds it need not be told.
    void rebuild() {
        clearShell(shell.get());
        fillShell(GTK_MENU_SHELL(shell.get()), *root, target);
    }
};

// The dialog would open its links itself, whatever they name (a file:// URL
// opened a local file); they go to the link opener instead, and a link it
// refuses does nothing.
gboolean onAboutLink(GtkAboutDialog*, const char* uri, gpointer data) {
    const auto& openLink = *static_cast<const OpenLink*>(data);
    // Calling an empty std::function would throw, so a presenter without an opener ignores the
    // link.
    if (openLink && uri) openLink(uri);
    // TRUE marks the link as handled, which keeps the dialog's default handler from running.
    return TRUE;
}

// Fills the dialog from the item's AboutInfo, skipping empty optional fields, and returns without
// waiting for the user.
void showAbout(const MenuNode& item, GtkWidget* parent, const OpenLink& openLink) {
    const AboutInfo& about = item.about;
    GtkWidget* dialog = gtk_about_dialog_new();
    GtkAboutDialog* aboutDialog = GTK_ABOUT_DIALOG(dialog);
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(parent));
    gtk_about_dialog_set_program_name(aboutDialog, about.name.c_str());
    // The short version stands in only when the full one is empty.
    const std::string& version = about.version.empty() ? about.shortVersion : about.version;
    if (!version.empty()) gtk_about_dialog_set_version(aboutDialog, version.c_str());
    if (!about.comments.empty()) gtk_about_dialog_set_comments(aboutDialog, about.comments.c_str());
    if (!about.copyright.empty()) gtk_about_dialog_set_copyright(aboutDialog, about.copyright.c_str());
    if (!about.license.empty()) gtk_about_dialog_set_license(aboutDialog, about.license.c_str());
    if (!about.website.empty()) gtk_about_dialog_set_website(aboutDialog, about.website.c_str());
    if (!about.websiteLabel.empty()) gtk_about_dialog_set_website_label(aboutDialog, about.websiteLabel.c_str());
    std::vector<const char*> authors;
    for (const auto& author : about.authors) authors.push_back(author.c_str());
    // GTK expects a null-terminated array. The pointers borrow from about.authors and are needed
    // only during the call.
    authors.push_back(nullptr);
    if (!about.authors.empty()) gtk_about_dialog_set_authors(aboutDialog, authors.data());
    if (about.icon)
        if (auto pixbuf = pixbufFromRgba(about.icon->view())) gtk_about_dialog_set_logo(aboutDialog, pixbuf.get());
    // The connection owns a heap copy of the opener, since the dialog can stay open after this
    // function returns; the lambda deletes it with the closure.
    g_signal_connect_data(dialog, "activate-link", G_CALLBACK(onAboutLink), new OpenLink(openLink),
                          [](gpointer data, GClosure*) { delete static_cast<OpenLink*>(data); }, GConnectFlags{});
    // Any response, closing included, destroys the dialog.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show_all(dialog);
}

class GtkMenuPresenter final : public MenuPresenter {
public:
    GtkMenuPresenter(OpenLink openLink, WindowControlsFor controlsFor)
        : sink_(std::make_shared<ActivationSink>()), alive_(std::make_shared<bool>(true)),
          openLink_(std::move(openLink)), controlsFor_(std::move(controlsFor)) {}

    void onActivation(Activation activation) override { sink_->activation = std::move(activation); }

    Status popup(const std::shared_ptr<MenuNode>& menu, Window& window, std::optional<MenuPosition> at) override {
        requireMainThread("GtkMenuPresenter::popup");
        GtkWidget* toplevel = window.gtkWindow();
        GtkWidget* anchor = window.webView() ? GTK_WIDGET(window.webView()) : toplevel;
        // An unrealized toplevel has no GdkWindow yet, and both the position and the popup call
        // below need one.
        if (!toplevel || !gtk_widget_get_realized(toplevel)) return makeError("menu error: the window is not shown");
        // One context menu at a time; the previous one goes when the next comes.
        popup_ = sinkMenu(gtk_menu_new());
        GtkMenu* popup = GTK_MENU(popup_.get());
        // There is no accelerator group, so shortcuts are shown but not active. The popup is not a
        // Mount either: menusChanged leaves it as it was built.
        fillShell(GTK_MENU_SHELL(popup), *menu, BuildTarget{window.label(), nullptr, sink_});
        gtk_menu_attach_to_widget(popup, anchor, nullptr);
        gtk_widget_show_all(popup_.get());
        GdkWindow* area = gtk_widget_get_window(toplevel);
        GdkRectangle rect{0, 0, 1, 1};
        if (at) {
            // GDK positions are in logical pixels, so a physical position is divided by the
            // window's scale: x = 300 at scale 2 becomes 150. A logical position is divided by 1.
            auto scale = at->logical ? Result<int>(1) : controlsOf(window)->scaleFactor();
            if (!scale) return std::move(scale).takeError();
            rect.x = static_cast<int>(at->x / *scale);
            rect.y = static_cast<int>(at->y / *scale);
        } else {
            // A bridge call comes with no input event for GTK to take the
            // pointer from, so the pointer is asked for directly.
            GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(toplevel));
            GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
            if (!pointer) return makeError("menu error: there is no pointer");
            // The position is relative to the toplevel's GdkWindow, the same one the rectangle is
            // given in below.
            gdk_window_get_device_position(area, pointer, &rect.x, &rect.y, nullptr);
        }
        // With north-west for both anchors, the menu's top left corner is placed at the point.
        gtk_menu_popup_at_rect(popup, area, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
        return {};
    }

    Status setWindowMenu(Window& window, const std::shared_ptr<MenuNode>& menu) override {
        requireMainThread("GtkMenuPresenter::setWindowMenu");
        GtkWidget* toplevel = window.gtkWindow();
        if (!toplevel) return makeError("window not found");
        // The window lets go of the old menu bar before its mount destroys it.
        if (!menu) {
            window.setMenuBar(nullptr);
            // Dropping the mount also takes its accelerator group off the window.
            windowMounts_.erase(window.label());
            return {};
        }
        auto mount = std::make_shared<Mount>();
        mount->root = menu;
        mount->shell = sinkMenu(gtk_menu_bar_new());
        mount->accelGroup.reset(gtk_accel_group_new());
        mount->window = toplevel;
        // GObject keeps the address of this field, so the Mount must stay where it is in memory;
        // it is held by shared_ptr and not moved.
        g_object_add_weak_pointer(G_OBJECT(toplevel), reinterpret_cast<gpointer*>(&mount->window));
        gtk_window_add_accel_group(GTK_WINDOW(toplevel), mount->accelGroup.get());
        // Must be set before rebuild, which gives each new item the group, sink and label from it.
        mount->target = BuildTarget{window.label(), mount->accelGroup.get(), sink_};
        mount->rebuild();
        window.setMenuBar(mount->shell.get());
        // Releases any earlier mount for this label, and only now that the window already holds
        // the new bar.
        windowMounts_[window.label()] = mount;
        return {};
    }

    std::shared_ptr<GtkWidget> trayMenu(const std::shared_ptr<MenuNode>& menu) override {
        requireMainThread("GtkMenuPresenter::trayMenu");
        auto mount = std::make_shared<Mount>();
        mount->root = menu;
        mount->shell = sinkMenu(gtk_menu_new());
        mount->target = BuildTarget{"", nullptr, sink_};
        mount->rebuild();
        gtk_widget_show_all(mount->shell.get());
        trayMounts_.push_back(mount);
        // The returned pointer names the widget but owns the whole Mount, so the menu lives until
        // its last holder lets go.
        return std::shared_ptr<GtkWidget>(mount, mount->shell.get());
    }

    void menusChanged() override {
        // Rebuilt once for a burst of changes, and never inside the signal
        // of an item that is about to be replaced.
        if (rebuildPending_) return;
        rebuildPending_ = true;
        // The posted task may run after the presenter is gone; it tests this before touching any
        // member.
        std::weak_ptr<bool> alive = alive_;
        postToMain([this, alive] {
            if (alive.expired()) return;
            // Cleared before rebuilding, so a change reported meanwhile posts another rebuild
            // instead of being lost.
            rebuildPending_ = false;
            for (auto& [label, mount] : windowMounts_) mount->rebuild();
            // Tray menus nobody holds any more are dropped from the list here.
            std::erase_if(trayMounts_, [](const std::weak_ptr<Mount>& mount) { return mount.expired(); });
            for (auto& weak : trayMounts_)
                if (auto mount = weak.lock()) mount->rebuild();
        });
    }

    // Editing commands go to the web view and do nothing without one; the window actions go
    // through the controls. A window that no longer exists is left alone.
    void perform(const MenuNode& item, Window& window) override {
        const auto controls = controlsOf(window);
        if (!controls || !controls->exists()) return;
        WebKitWebView* web = window.webView();
        auto edit = [web](const char* command) {
            if (web) webkit_web_view_execute_editing_command(web, command);
        };
        // A menu item has nobody to tell of a failure; the window stays as it was.
        switch (item.predefined) {
        case PredefinedItem::Copy: return edit(WEBKIT_EDITING_COMMAND_COPY);
        case PredefinedItem::Cut: return edit(WEBKIT_EDITING_COMMAND_CUT);
        case PredefinedItem::Paste: return edit(WEBKIT_EDITING_COMMAND_PASTE);
        case PredefinedItem::SelectAll: return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
        case PredefinedItem::Undo: return edit(WEBKIT_EDITING_COMMAND_UNDO);
        case PredefinedItem::Redo: return edit(WEBKIT_EDITING_COMMAND_REDO);
        case PredefinedItem::Minimize: (void)controls->minimize(); return;
        case PredefinedItem::Maximize: (void)toggleMaximized(*controls); return;
        case PredefinedItem::Fullscreen:
            // Toggles from the state just read; if it cannot be read, nothing is changed.
            if (auto fullscreen = controls->isFullscreen()) (void)controls->setFullscreen(!*fullscreen);
            return;
        case PredefinedItem::CloseWindow: (void)controls->close(); return;
        case PredefinedItem::About:
            if (GtkWidget* toplevel = window.gtkWindow()) showAbout(item, toplevel, openLink_);
            return;
        // Kinds without a case above, such as separators, have no action.
        default: return;
        }
    }

private:
    // The window outlives the call that asks, which is all the controls need.
    std::shared_ptr<WindowControls> controlsOf(Window& window) const {
        // Aliasing an empty shared_ptr gives a pointer that owns nothing. A weak_ptr made from it
        // counts as expired at once, so the controls must not be kept beyond the call.
        return controlsFor_(std::shared_ptr<Window>(std::shared_ptr<Window>(), &window));
    }

    std::shared_ptr<ActivationSink> sink_;
    // Only its lifetime matters: it ends with the presenter, and its value is not read.
    std::shared_ptr<bool> alive_;
    OpenLink openLink_;
    WindowControlsFor controlsFor_;
    // Keeps the context menu alive after popup returns, until the next one replaces it.
    std::shared_ptr<GtkWidget> popup_;
    // Window label to menu bar; these entries own their mounts.
    std::map<std::string, std::shared_ptr<Mount>, std::less<>> windowMounts_;
    // Weak, because the holder of trayMenu's result decides how long a tray menu lives.
    std::vector<std::weak_ptr<Mount>> trayMounts_;
    // True from the first change reported until the posted rebuild starts.
    bool rebuildPending_ = false;
};

}  // namespace

std::unique_ptr<MenuPresenter> makeGtkMenuPresenter(OpenLink openLink, WindowControlsFor controlsFor) {
    return std::make_unique<GtkMenuPresenter>(std::move(openLink), std::move(controlsFor));
}

}  // namespace kivo
