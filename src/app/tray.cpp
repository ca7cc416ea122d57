#include "app/tray.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>

#include "app/shell_app.h"
#include "common/user_dirs.h"
#include "core/gobject_ptr.h"
#include "core/main_thread.h"
#include "core/pixbuf.h"

namespace kivo {

namespace {

// The subset of the indicator API the shell uses; both libraries export the
// same C symbols.
struct IndicatorApi {
    void* (*indicatorNew)(const char* id, const char* iconName, int category) = nullptr;
    void (*setStatus)(void* indicator, int status) = nullptr;
    void (*setMenu)(void* indicator, GtkMenu* menu) = nullptr;
    void (*setIconFull)(void* indicator, const char* iconName, const char* description) = nullptr;
    void (*setTitle)(void* indicator, const char* title) = nullptr;
    void (*setLabel)(void* indicator, const char* label, const char* guide) = nullptr;
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

const char* const kLibraryNames[] = {
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
};

std::optional<IndicatorApi> g_api;

template <class F>
bool bind(void* handle, F& slot, const char* symbol) {
    slot = reinterpret_cast<F>(dlsym(handle, symbol));
    return slot != nullptr;
}

// Indicators export an icon by file name, so each image is written out once
// to a private directory for the status-notifier host to read.
Result<std::string> writeIconFile(const RgbaImage& image) {
    static std::atomic<int> counter{0};
    const char* runtime = g_get_user_runtime_dir();
    const std::string directory = joinPath(runtime ? runtime : g_get_tmp_dir(),
                                           "kivo-tray-" + std::to_string(getpid()));
    if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) return makeError("cannot create " + directory);
    const std::string path = joinPath(directory, "icon-" + std::to_string(counter++) + ".png");
    auto pixbuf = pixbufFromRgba(image);
    if (!pixbuf) return makeError("bad image");
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr)) {
        GErrorPtr owned(error);
        return makeError(error ? error->message : "cannot write tray icon");
    }
    return path;
}

void onMenuItemActivate(GtkMenuItem* item, gpointer app) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "kivo-menu-id"));
    static_cast<ShellApp*>(app)->dispatchMenuEvent(id ? id : "");
}

}  // namespace

Status loadIndicatorLibrary() {
    if (g_api) return {};
    std::string errors;
    for (const char* name : kLibraryNames) {
        void* handle = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
        if (!handle) {
            const char* error = dlerror();
            errors += "\n";
            errors += error ? error : name;
            continue;
        }
        IndicatorApi api;
        if (bind(handle, api.indicatorNew, "app_indicator_new") && bind(handle, api.setStatus, "app_indicator_set_status") &&
            bind(handle, api.setMenu, "app_indicator_set_menu") &&
            bind(handle, api.setIconFull, "app_indicator_set_icon_full") &&
            bind(handle, api.setTitle, "app_indicator_set_title") &&
            bind(handle, api.setLabel, "app_indicator_set_label")) {
            g_api = api;
            return {};
        }
        errors += "\n";
        errors += std::string(name) + ": missing indicator symbols";
        dlclose(handle);
    }
    return makeError("Failed to load ayatana-appindicator3 or appindicator3 dynamic library" + errors);
}

Result<std::unique_ptr<TrayIcon>> TrayIcon::build(ShellApp& app, const TrayIconOptions& options) {
    requireMainThread("TrayIcon::build");
    if (auto loaded = loadIndicatorLibrary(); !loaded) return std::move(loaded).takeError();
    std::unique_ptr<TrayIcon> icon(new TrayIcon());
    icon->id_ = options.id;

    if (options.image) {
        // An image that cannot be handed over leaves the icon without one.
        if (auto file = writeIconFile(*options.image)) icon->iconFile_ = *file;
    }

    // Several icons may carry the same tray id; the indicator id only has to
    // be unique within the process, since it names the exported D-Bus object.
    static std::atomic<int> serial{0};
    const std::string indicatorId =
        app.context().identity().identifier + "-tray-" + options.id + "-" + std::to_string(serial++);
    icon->indicator_.reset(static_cast<GObject*>(
        g_api->indicatorNew(indicatorId.c_str(), icon->iconFile_.c_str(), kCategoryApplicationStatus)));
    void* indicator = icon->indicator_.get();
    if (!indicator) return makeError("failed to create the tray icon");
    if (!icon->iconFile_.empty()) g_api->setIconFull(indicator, icon->iconFile_.c_str(), "");
    if (options.title) g_api->setTitle(indicator, options.title->c_str());

    {
        // The indicator is only exported on the bus once it has a menu, so
        // an icon without entries gets an empty one.
        GtkWidget* menu = gtk_menu_new();
        for (const TrayMenuItem& entry : options.menu.value_or(std::vector<TrayMenuItem>{})) {
            GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
            g_object_set_data_full(G_OBJECT(item), "kivo-menu-id", g_strdup(entry.id.c_str()), g_free);
            gtk_widget_set_sensitive(item, entry.enabled);
            g_signal_connect(item, "activate", G_CALLBACK(onMenuItemActivate), &app);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        gtk_widget_show_all(menu);
        icon->menu_.reset(GTK_WIDGET(g_object_ref_sink(menu)));
        g_api->setMenu(indicator, GTK_MENU(menu));
    }
    g_api->setStatus(indicator, kStatusActive);
    return icon;
}

TrayIcon::~TrayIcon() {
    // The indicator lets go of its menu first; the menu is then destroyed
    // while this icon still holds its own reference.
    indicator_.reset();
    if (menu_) gtk_widget_destroy(menu_.get());
    menu_.reset();
    if (!iconFile_.empty()) {
        unlink(iconFile_.c_str());
        GCharPtr directory(g_path_get_dirname(iconFile_.c_str()));
        rmdir(directory.get());
    }
}

}  // namespace kivo
