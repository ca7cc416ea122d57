#include "app/main_window.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>

#include "app/shell_app.h"
#include "app/web_sandbox.h"
#include "common/user_dirs.h"
#include "core/fatal.h"
#include "core/gobject_ptr.h"
#include "core/main_thread.h"
#include "core/pixbuf.h"

namespace kivo {

namespace {

constexpr mode_t kPrivateDirectoryMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// The data directory holds the chat account's session cookies in clear text,
// so it is kept private to the user like a browser profile.
void makePrivate(const std::string& path, mode_t mode, bool isDirectory) {
    struct stat info{};
    if (stat(path.c_str(), &info) != 0) {
        if (isDirectory) {
            g_mkdir_with_parents(path.c_str(), 0755);
            chmod(path.c_str(), mode);
        } else {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, mode);
            if (fd >= 0) close(fd);
        }
        return;
    }
    if ((info.st_mode & 077) != 0) chmod(path.c_str(), info.st_mode & ~static_cast<mode_t>(077) & 07777);
}

[[noreturn]] void refuseDataDirectory(const std::string& path, const std::string& reason) {
    fatal("the data directory " + path + " cannot be used: " + reason);
}

// The fallback lives in the shared temporary folder, where any user can
// make the name first: as a directory of theirs, or as a link to one, they
// would read the cookies written into it. So the directory is made here
// with no access for others, and one found in its place is only taken when
// it is a directory of this user's own; anything else stops the start.
void makePrivateSharedDirectory(const std::string& path) {
    if (mkdir(path.c_str(), kPrivateDirectoryMode) != 0 && errno != EEXIST) {
        const int error = errno;
        fatal("the data directory " + path + " cannot be created: " + g_strerror(error));
    }
    struct stat named{};
    if (lstat(path.c_str(), &named) != 0) {
        const int error = errno;
        refuseDataDirectory(path, g_strerror(error));
    }
    if (S_ISLNK(named.st_mode)) refuseDataDirectory(path, "it is a symbolic link");
    if (!S_ISDIR(named.st_mode)) refuseDataDirectory(path, "it is not a directory");
    if (named.st_uid != geteuid()) {
        refuseDataDirectory(path, "it belongs to uid " + std::to_string(named.st_uid) + ", not to uid " +
                                      std::to_string(geteuid()));
    }
    // Tightened through a descriptor of the very directory checked, so that
    // swapping the name in between cannot redirect the change.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        refuseDataDirectory(path, g_strerror(error));
    }
    struct stat opened{};
    if (fstat(fd, &opened) != 0 || opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
        close(fd);
        refuseDataDirectory(path, "it was replaced while being checked");
    }
    if ((opened.st_mode & 07777) != kPrivateDirectoryMode && fchmod(fd, kPrivateDirectoryMode) != 0) {
        const int error = errno;
        close(fd);
        refuseDataDirectory(path, std::string("its permissions cannot be set to 0700: ") + g_strerror(error));
    }
    close(fd);
}

void applyEngineSettings(WebKitSettings* settings, const WindowSettings& window) {
    webkit_settings_set_enable_webgl(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    webkit_settings_set_enable_page_cache(settings, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, !window.javascriptDisabled);
    if (window.userAgent) webkit_settings_set_user_agent(settings, window.userAgent->c_str());
}

// WebKit draws its own scrollbars unless told to use the desktop theme's; the
// switch is deprecated but still the way to say so explicitly. Drop this when
// the engine removes it.
void disableSystemScrollbarAppearance(WebKitWebContext* context) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    webkit_web_context_set_use_system_appearance_for_scrollbars(context, FALSE);
#pragma GCC diagnostic pop
}

#ifdef KIVO_DEV_TRUST_DEMO_CERT
// Development builds only: trust the local demo server's certificate for the
// demo host, so the dev preset runs against it without changing the machine.
void trustDemoCertificate(WebKitWebContext* context) {
    GError* error = nullptr;
    GObjectPtr<GTlsCertificate> certificate(g_tls_certificate_new_from_file(KIVO_DEV_CERT_FILE, &error));
    GErrorPtr owned(error);
    if (!certificate) {
        g_printerr("demo certificate %s not loaded: %s\n", KIVO_DEV_CERT_FILE, error ? error->message : "?");
        return;
    }
    std::string host = KIVO_HOSTED_HOST;
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
        host.resize(colon);
    webkit_web_context_allow_tls_certificate_for_host(context, certificate.get(), host.c_str());
}
#endif

}  // namespace

std::string prepareWebviewDataDirectory(const std::string& identifier) {
    auto base = userDataDirectory();
    // Without any home directory the engine still runs; it keeps its data
    // in a private directory under the temporary folder instead.
    const std::string directory = base ? joinPath(*base, identifier)
                                       : joinPath(g_get_tmp_dir(), identifier + "-" + std::to_string(getuid()));
    if (base)
        makePrivate(directory, kPrivateDirectoryMode, true);
    else
        makePrivateSharedDirectory(directory);
    makePrivate(joinPath(directory, "cookies"), kPrivateFileMode, false);
    return directory;
}

std::shared_ptr<MainWindow> MainWindow::create(ShellApp& app, GtkApplication* gtkApp, const WindowSettings& settings,
                                               WebviewSetup setup) {
    requireMainThread("MainWindow::create");
    std::shared_ptr<MainWindow> window(new MainWindow(app, settings.label));
    window->build(gtkApp, settings, std::move(setup));
    return window;
}

MainWindow::~MainWindow() { destroy(); }

void MainWindow::build(GtkApplication* gtkApp, const WindowSettings& settings, WebviewSetup setup) {
    window_ = gtk_application_window_new(gtkApp);
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, settings.title.c_str());
    gtk_window_set_default_size(window, static_cast<int>(settings.width), static_cast<int>(settings.height));
    if (settings.maxWidth || settings.maxHeight) {
        GdkGeometry hints{};
        hints.max_width = static_cast<int>(settings.maxWidth.value_or(G_MAXSHORT));
        hints.max_height = static_cast<int>(settings.maxHeight.value_or(G_MAXSHORT));
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MAX_SIZE);
    }
    if (settings.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (settings.x && settings.y) gtk_window_move(window, static_cast<int>(*settings.x), static_cast<int>(*settings.y));
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorations);
    gtk_window_set_deletable(window, settings.closable);
    gtk_window_set_keep_above(window, settings.alwaysOnTop);
    gtk_window_set_keep_below(window, settings.alwaysOnBottom);
    gtk_window_set_skip_taskbar_hint(window, settings.skipTaskbar);
    gtk_window_set_accept_focus(window, settings.focusable);
    gtk_window_set_focus_on_map(window, settings.focus);
    if (auto icon = pixbufFromRgba(app_.context().windowIcon())) gtk_window_set_icon(window, icon.get());

    GObjectPtr<WebKitWebsiteDataManager> dataManager(WEBKIT_WEBSITE_DATA_MANAGER(
        settings.incognito ? webkit_website_data_manager_new_ephemeral()
                           : webkit_website_data_manager_new("base-data-directory", setup.dataDirectory.c_str(),
                                                             "base-cache-directory", setup.dataDirectory.c_str(),
                                                             nullptr)));
    if (!settings.incognito) {
        const std::string cookieFile = joinPath(setup.dataDirectory, "cookies");
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(dataManager.get()),
                                                     cookieFile.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_TEXT);
    }
    GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(dataManager.get()));
    confineWebProcesses(context.get());
    disableSystemScrollbarAppearance(context.get());
#ifdef KIVO_DEV_TRUST_DEMO_CERT
    trustDemoCertificate(context.get());
#endif

    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    std::vector<const char*> allowList;
    for (const auto& pattern : setup.pageScriptAllowList) allowList.push_back(pattern.c_str());
    allowList.push_back(nullptr);
    for (const std::string& source : setup.pageScripts) {
        std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>> script(
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList.data(), nullptr));
        webkit_user_content_manager_add_script(content.get(), script.get());
    }
    if (setup.configureEngine) setup.configureEngine(context.get(), content.get());

    GObjectPtr<WebKitSettings> engineSettings(webkit_settings_new());
    applyEngineSettings(engineSettings.get(), settings);

    webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                            content.get(), "settings", engineSettings.get(), nullptr));
    // Inline pre-edit of the input method is shown by the desktop's own
    // candidate window instead of inside the page.
    if (WebKitInputMethodContext* im = webkit_web_view_get_input_method_context(webView_))
        webkit_input_method_context_set_enable_preedit(im, FALSE);
    // A box, so that a menu bar the page sets can go above the web view.
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The minimum is the content's, asked of the box rather than given as
    // the window's geometry hint: GTK 3 counts such a hint for the whole
    // surface, and under client-side decorations (GNOME on Wayland) that
    // surface holds the shadow and the title bar, so the content could be
    // made 52 pixels too narrow and 89 too short. A request of the content
    // comes out as the same hint under X11 and as the content's minimum
    // plus the title bar under Wayland.
    if (settings.minWidth || settings.minHeight)
        gtk_widget_set_size_request(box_, static_cast<int>(settings.minWidth.value_or(0)),
                                    static_cast<int>(settings.minHeight.value_or(0)));
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(webView_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    ownOrigins_ = std::move(setup.ownOrigins);
    homeUrl_ = settings.url.href();
    buildForeignDocumentBar(settings.title);
    g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this);

    g_signal_connect(window_, "delete-event", G_CALLBACK(onDeleteEvent), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);

    webkit_web_view_load_uri(webView_, settings.url.href().c_str());
    if (settings.maximized) gtk_window_maximize(window);
    if (settings.fullscreen) gtk_window_fullscreen(window);
    showOnCreation_ = settings.visible;
}

void MainWindow::buildForeignDocumentBar(const std::string& product) {
    // A widget of the window, outside the web view: nothing a page draws can
    // cover it, and a page cannot draw one in its place, since the web view
    // itself moves down while it shows.
    foreignBar_ = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(foreignBar_), GTK_MESSAGE_WARNING);
    GtkWidget* line = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* notice = gtk_label_new(("This page is not part of " + product + ":").c_str());
    foreignOrigin_ = gtk_label_new(nullptr);
    // A long name loses its start, never the end that says whose it is.
    gtk_label_set_ellipsize(GTK_LABEL(foreignOrigin_), PANGO_ELLIPSIZE_START);
    gtk_label_set_selectable(GTK_LABEL(foreignOrigin_), TRUE);
    gtk_box_pack_start(GTK_BOX(line), notice, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(line), foreignOrigin_, TRUE, TRUE, 0);
    gtk_widget_set_halign(foreignOrigin_, GTK_ALIGN_START);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(foreignBar_))), line);
    gtk_info_bar_add_button(GTK_INFO_BAR(foreignBar_), ("Back to " + product).c_str(), GTK_RESPONSE_OK);
    g_signal_connect(foreignBar_, "response", G_CALLBACK(onBackToApplication), this);
    // Packed from the end after the web view: directly above it, below a
    // menu bar. Shown only for a foreign document, never by a show-all.
    gtk_box_pack_end(GTK_BOX(box_), foreignBar_, FALSE, FALSE, 0);
    gtk_widget_show_all(foreignBar_);
    gtk_widget_hide(foreignBar_);
    gtk_widget_set_no_show_all(foreignBar_, TRUE);
}

void MainWindow::showForeignOrigin(const std::optional<std::string>& origin) {
    if (!foreignBar_) return;
    if (!origin) {
        gtk_widget_hide(foreignBar_);
        return;
    }
    gtk_label_set_text(GTK_LABEL(foreignOrigin_), origin->c_str());
    gtk_widget_show(foreignBar_);
}

// The bar follows what the top frame commits: a provisional load or a
// redirect shows nothing yet, and may still end at the application's own
// origin (a single sign-on that only passes through another host).
void MainWindow::onLoadChanged(WebKitWebView* view, int event, void* self) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* window = static_cast<MainWindow*>(self);
    const char* uri = webkit_web_view_get_uri(view);
    window->showForeignOrigin(foreignDocumentOrigin(uri ? uri : "", window->ownOrigins_));
}

void MainWindow::onBackToApplication(GtkWidget*, int, void* self) {
    auto* window = static_cast<MainWindow*>(self);
    if (window->webView_) webkit_web_view_load_uri(window->webView_, window->homeUrl_.c_str());
}

void MainWindow::showIfConfigured() {
    requireMainThread("MainWindow::showIfConfigured");
    if (showOnCreation_ && window_) gtk_widget_show_all(window_);
}

int MainWindow::onDeleteEvent(GtkWidget*, void*, void* self) {
    auto* window = static_cast<MainWindow*>(self);
    if (window->closeRequests_.keepsOpen()) return TRUE;
    return FALSE;  // let GTK destroy the window
}

void MainWindow::onDestroy(GtkWidget*, void* self) {
    auto* window = static_cast<MainWindow*>(self);
    // The web view outlives this signal for a moment; its loads must not
    // reach a window object that may be gone.
    if (window->webView_) g_signal_handlers_disconnect_by_data(window->webView_, window);
    window->window_ = nullptr;
    window->webView_ = nullptr;
    window->box_ = nullptr;
    window->foreignBar_ = nullptr;
    window->foreignOrigin_ = nullptr;
    window->menuBar_.reset();
    // Removing the last window requests the exit; the object itself may be
    // released by this call, so nothing touches it afterwards.
    window->app_.removeWindow(window->label_);
}

void MainWindow::setMenuBar(GtkWidget* menuBar) {
    requireMainThread("MainWindow::setMenuBar");
    if (!window_) return;
    if (menuBar_) gtk_container_remove(GTK_CONTAINER(box_), menuBar_.get());
    menuBar_.reset(menuBar ? GTK_WIDGET(g_object_ref(menuBar)) : nullptr);
    if (!menuBar) return;
    gtk_box_pack_start(GTK_BOX(box_), menuBar, FALSE, FALSE, 0);
    gtk_widget_show_all(menuBar);
}

void MainWindow::show() {
    requireMainThread("MainWindow::show");
    if (window_) gtk_widget_show_all(window_);
}

void MainWindow::unminimize() {
    requireMainThread("MainWindow::unminimize");
    if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}

void MainWindow::setFocus() {
    requireMainThread("MainWindow::setFocus");
    if (window_) gtk_window_present_with_time(GTK_WINDOW(window_), 0);
}

void useActivationTokenForNextFocus(const std::string& token) {
    requireMainThread("useActivationTokenForNextFocus");
    if (token.empty()) return;
#ifdef GDK_WINDOWING_WAYLAND
    // GDK hands the display's startup id to the compositor with the next
    // focus request (xdg-activation) and forgets it then.
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
}

void MainWindow::destroy() {
    // The last reference may go on any thread once the window is gone; only
    // a window that still exists has GTK work left to do.
    if (!window_) return;
    requireMainThread("MainWindow::destroy");
    GtkWidget* window = window_;
    if (webView_) g_signal_handlers_disconnect_by_data(webView_, this);
    window_ = nullptr;
    webView_ = nullptr;
    box_ = nullptr;
    foreignBar_ = nullptr;
    foreignOrigin_ = nullptr;
    menuBar_.reset();
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(window);
}

}  // namespace kivo
