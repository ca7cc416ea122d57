#include "core/tray_indicator.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>

#include "common/file_io.h"
#include "common/path_text.h"
#include "common/unique_fd.h"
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

// Tray icons are shown at a few dozen pixels; a larger image is scaled down
// to this before it is written, which bounds each icon's file (one per
// icon at a time) near 1 MiB however large the page's image is. The shell's
// own icon is this size.
constexpr int kMaxIconFileSide = 512;

// The icons' folder: the app's own folder in the user's runtime folder (a
// tmpfs that goes with the session), or in its cache folder where there is
// no runtime folder. Pages may name a sub-folder, never another place.
std::optional<std::string> iconRoot(const std::string& identifier) {
    auto base = userRuntimeDirectory();
    if (!base) base = userCacheDirectory();
    if (!base) return std::nullopt;
    return joinPath(joinPath(*base, identifier), "tray-icons");
}

// The folders this process made for icon files. Only these are ever
// removed, and only once empty: a folder that was there before is someone
// else's. Main thread only, like every tray icon.
std::set<std::string>& madeFolders() {
    static std::set<std::string> folders;
    return folders;
}

// `folder` and whatever is missing above it.
Status makeFolders(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) == 0) {
        madeFolders().insert(folder);
        return {};
    }
    if (errno == EEXIST) {
        struct stat found {};
        if (lstat(folder.c_str(), &found) == 0 && S_ISDIR(found.st_mode)) return {};
        return makeError("cannot create " + folder + ": something other than a folder is there");
    }
    const int error = errno;
    auto parent = pathParent(folder);
    if (error != ENOENT || !parent || *parent == folder)
        return makeError("cannot create " + folder + ": " + std::strerror(error));
    if (auto made = makeFolders(*parent); !made) return made;
    return makeFolders(folder);
}

// The folders made for icons, from `folder` up, as long as they are empty.
void removeMadeFolders(std::string folder) {
    while (madeFolders().contains(folder) && rmdir(folder.c_str()) == 0) {
        madeFolders().erase(folder);
        auto parent = pathParent(folder);
        if (!parent) return;
        folder = std::move(*parent);
    }
}

// The image as a PNG file's bytes, no larger than kMaxIconFileSide a side.
// A bundled image comes encoded already: encoding 512 x 512 pixels again
// would cost the start-up over 10 ms on the main thread.
Result<std::string> encodeIcon(const RgbaImage& image) {
    if (!image.png.empty() && std::max(image.width, image.height) <= kMaxIconFileSide)
        return std::string(reinterpret_cast<const char*>(image.png.data()), image.png.size());
    auto pixbuf = pixbufFromRgba(image);
    if (!pixbuf) return makeError("the image has no pixels");
    const int longest = std::max(image.width, image.height);
    if (longest > kMaxIconFileSide) {
        const int width = std::max(1, image.width * kMaxIconFileSide / longest);
        const int height = std::max(1, image.height * kMaxIconFileSide / longest);
        pixbuf.reset(gdk_pixbuf_scale_simple(pixbuf.get(), width, height, GDK_INTERP_BILINEAR));
        if (!pixbuf) return makeError("cannot scale the image");
    }
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &error, nullptr)) {
        GErrorPtr owned(error);
        return makeError(error ? error->message : "cannot encode the icon");
    }
    GCharPtr owned(buffer);
    return std::string(buffer, size);
}

// Indicators export an icon by file name, so each image is written out to a
// file of its own for the status-notifier host to read; a new name for every
// image, since hosts keep what they read under a name. The file is always
// new (O_EXCL, no link followed): nothing already there is written through.
Result<std::string> writeIconFile(const RgbaImage& image, const std::string& folder) {
    static std::atomic<int> counter{0};
    auto png = encodeIcon(image);
    if (!png) return std::move(png).takeError();
    if (auto made = makeFolders(folder); !made) return std::move(made).takeError();
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path =
            joinPath(folder, "icon-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".png");
        UniqueFd file(open(path.c_str(), kFlags, 0600));
        if (file.get() < 0 && errno == EEXIST) continue;  // left by an earlier process of the same id
        if (file.get() < 0) return makeError("cannot write " + path + ": " + std::strerror(errno));
        if (auto written = writeAll(file.get(), png->data(), png->size()); !written) {
            unlink(path.c_str());
            return makeError("cannot write " + path + ": " + written.error());
        }
        return path;
    }
    return makeError("cannot find a free name for the icon file in " + folder);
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

}  // namespace

std::shared_ptr<GtkWidget> sinkMenu(GtkWidget* menu) {
    return std::shared_ptr<GtkWidget>(GTK_WIDGET(g_object_ref_sink(menu)), [](GtkWidget* widget) {
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    });
}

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
    icon->identifier_ = identifier;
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

void IndicatorTray::setIconDirectory(const std::optional<std::string>& directory) {
    // The service checks what the page gives; a place outside the icon
    // folder is never taken, whoever asks.
    iconDirectory_ = directory && isPlainRelativePath(*directory) ? directory : std::nullopt;
}

void IndicatorTray::removeIconFile() {
    if (iconFile_.empty()) return;
    unlink(iconFile_.c_str());
    // A folder made for icons goes with its last one.
    if (auto folder = pathParent(iconFile_)) removeMadeFolders(*folder);
    iconFile_.clear();
}

Status IndicatorTray::setIcon(const std::optional<RgbaImage>& image) {
    requireMainThread("IndicatorTray::setIcon");
    std::string file;
    if (image) {
        auto root = iconRoot(identifier_);
        if (!root) return makeError("there is neither a runtime nor a cache folder for the icon file");
        auto written = writeIconFile(*image, iconDirectory_ ? joinPath(*root, *iconDirectory_) : *root);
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
    // An empty menu for none: the indicator is only put on the bus once it has one.
    auto shown = menu ? std::move(menu) : sinkMenu(gtk_menu_new());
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
