#include "core/tray_indicator.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>

#include "common/user_dirs.h"
#include "core/main_thread.h"
#include "core/pixbuf.h"
#include "core/tray_registration.h"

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
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusPassive = 0;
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

std::string defaultIconDirectory() {
    const char* runtime = g_get_user_runtime_dir();
    return joinPath(runtime ? runtime : g_get_tmp_dir(), "kivo-tray-" + std::to_string(getpid()));
}

// Indicators export an icon by file name, so each image is written out to a
// file of its own for the status-notifier host to read; a new name for every
// image, since hosts keep what they read under a name.
Result<std::string> writeIconFile(const RgbaImage& image, const std::string& directory) {
    static std::atomic<int> counter{0};
    if (g_mkdir_with_parents(directory.c_str(), 0700) != 0) return makeError("cannot create " + directory);
    const std::string path = joinPath(directory, "icon-" + std::to_string(getpid()) + "-" +
                                                     std::to_string(counter++) + ".png");
    auto pixbuf = pixbufFromRgba(image);
    if (!pixbuf) return makeError("the image has no pixels");
    GError* error = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &error, nullptr)) {
        GErrorPtr owned(error);
        return makeError(error ? error->message : "cannot write the icon file");
    }
    return path;
}

// Where the library exports the indicator's menu, read from its menu server;
// empty when the library offers none.
std::string menuObjectPath(GObject* indicator) {
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(indicator), "dbus-menu-server")) return {};
    GObject* server = nullptr;
    g_object_get(indicator, "dbus-menu-server", &server, nullptr);
    GObjectPtr<GObject> owned(server);
    if (!server || !g_object_class_find_property(G_OBJECT_GET_CLASS(server), "dbus-object")) return {};
    gchar* path = nullptr;
    g_object_get(server, "dbus-object", &path, nullptr);
    return takeGString(path);
}

void onConnectionChanged(GObject*, gboolean connected, gpointer registration) {
    static_cast<TrayRegistration*>(registration)->setLibraryConnected(connected);
}

// An empty menu: the indicator is only put on the bus once it has one.
std::shared_ptr<GtkWidget> emptyMenu() {
    GtkWidget* menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    return std::shared_ptr<GtkWidget>(menu, [](GtkWidget* widget) {
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    });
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
            bind(handle, api.setTitle, "app_indicator_set_title")) {
            g_api = api;
            return {};
        }
        errors += "\n";
        errors += std::string(name) + ": missing indicator symbols";
        dlclose(handle);
    }
    return makeError("Failed to load ayatana-appindicator3 or appindicator3 dynamic library" + errors);
}

Result<std::shared_ptr<IndicatorTray>> IndicatorTray::create(const std::string& identifier, std::string trayId) {
    requireMainThread("IndicatorTray::create");
    if (auto loaded = loadIndicatorLibrary(); !loaded) return std::move(loaded).takeError();
    // Several icons may carry the same tray id; the indicator id only has to
    // be unique within the process, since it names the exported D-Bus object.
    static std::atomic<int> serial{0};
    const std::string indicatorId = identifier + "-tray-" + trayId + "-" + std::to_string(serial++);
    std::shared_ptr<IndicatorTray> icon(new IndicatorTray());
    icon->trayId_ = std::move(trayId);
    icon->indicator_.reset(static_cast<GObject*>(g_api->indicatorNew(indicatorId.c_str(), "", kCategoryApplicationStatus)));
    if (!icon->indicator_) return makeError("failed to create the tray icon");
    icon->registration_ = TrayRegistration::follow(indicatorItemPath(indicatorId));
    icon->connectionHandler_ = g_signal_connect(icon->indicator_.get(), "connection-changed",
                                                G_CALLBACK(onConnectionChanged), icon->registration_.get());
    return icon;
}

IndicatorTray::~IndicatorTray() {
    if (connectionHandler_) g_signal_handler_disconnect(indicator_.get(), connectionHandler_);
    // The indicator lets go of its menu first; the menu goes after it.
    indicator_.reset();
    menu_.reset();
    removeIconFile();
}

void IndicatorTray::removeIconFile() {
    if (iconFile_.empty()) return;
    unlink(iconFile_.c_str());
    // The directory goes with its last icon.
    GCharPtr directory(g_path_get_dirname(iconFile_.c_str()));
    rmdir(directory.get());
    iconFile_.clear();
}

Status IndicatorTray::setIcon(const std::optional<RgbaImage>& image) {
    requireMainThread("IndicatorTray::setIcon");
    std::string file;
    if (image) {
        auto written = writeIconFile(*image, iconDirectory_.value_or(defaultIconDirectory()));
        if (!written) return std::move(written).takeError();
        file = std::move(*written);
    }
    g_api->setIconFull(indicator_.get(), file.c_str(), "");
    removeIconFile();
    iconFile_ = std::move(file);
    return {};
}

void IndicatorTray::setTitle(const std::optional<std::string>& title) {
    requireMainThread("IndicatorTray::setTitle");
    g_api->setTitle(indicator_.get(), title ? title->c_str() : nullptr);
}

void IndicatorTray::setMenu(std::shared_ptr<GtkWidget> menu) {
    requireMainThread("IndicatorTray::setMenu");
    auto shown = menu ? std::move(menu) : emptyMenu();
    gtk_widget_show_all(shown.get());
    g_api->setMenu(indicator_.get(), GTK_MENU(shown.get()));
    menu_ = std::move(shown);
    registration_->setMenuPath(menuObjectPath(indicator_.get()));
}

void IndicatorTray::setVisible(bool visible) {
    requireMainThread("IndicatorTray::setVisible");
    if (!menu_) setMenu(nullptr);
    g_api->setStatus(indicator_.get(), visible ? kStatusActive : kStatusPassive);
    registration_->setShown(visible);
}

}  // namespace kivo
