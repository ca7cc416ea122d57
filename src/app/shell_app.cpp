/*
 * Holds the state the running shell shares between threads and carries out its exit and restart.
 * Windows and their resource tables sit under one mutex, menu listeners and tray icons under
 * another. An exit request from any thread is posted to the main thread, where the services hear
 * of it before the loop is told to quit. A restart takes the same path with a flag set beforehand.
 */
#include "app/shell_app.h"

#include <glib.h>

#include <cstdlib>
#include <limits>

#include "core/child_process.h"
#include "core/main_thread.h"
#include "app/main_window.h"
#include "app/tray.h"
#include "core/resources.h"
#include "bridge/transport/page_bridge.h"
#include "common/program_path.h"

namespace kivo {

namespace {

// The largest 32-bit status: the exit-requested hooks see it for a restart.
constexpr int kRestartExitCode = std::numeric_limits<std::int32_t>::max();

}  // namespace

// The context and the service list are kept by reference and must outlive this object. The bridge
// is built from the member invokeKey_, since the parameter has been moved from by then; this
// relies on invokeKey_ being declared before bridge_.
ShellApp::ShellApp(const BuiltInContext& context, ServiceList& services, std::vector<std::string> arguments,
                   std::string invokeKey)
    : context_(context),
      services_(services),
      arguments_(std::move(arguments)),
      invokeKey_(std::move(invokeKey)),
      bridge_(std::make_unique<PageBridge>(PageBridge::Setup{invokeKey_, context.permissions(),
                                                              context.security().freezePrototype, services})) {
    if (const char* appImage = std::getenv("APPIMAGE")) appImage_ = appImage;
}

// Defaulted here rather than in the header, because destroying the unique_ptr members needs the
// complete PageBridge and TrayIcon types.
ShellApp::~ShellApp() = default;

// Returns shared ownership, so the window object outlives the lock even if it is removed
// meanwhile. An unknown label gives null.
std::shared_ptr<Window> ShellApp::window(std::string_view label) const {
    std::lock_guard lock(windowsMutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> ShellApp::windows() const {
    std::lock_guard lock(windowsMutex_);
    std::vector<std::shared_ptr<Window>> all;
    for (const auto& [label, window] : windows_) all.push_back(window);
    return all;
}

std::shared_ptr<ResourceTable> ShellApp::resources(std::string_view webviewLabel) const {
    std::lock_guard lock(windowsMutex_);
    auto it = resourceTables_.find(webviewLabel);
    return it == resourceTables_.end() ? nullptr : it->second;
}

void ShellApp::addWindow(std::shared_ptr<MainWindow> window) {
    requireMainThread("ShellApp::addWindow");
    std::lock_guard lock(windowsMutex_);
    resourceTables_[window->label()] = std::make_shared<ResourceTable>();
    // std::move is only a cast, so the label can still be read for the key; the assignment is what
    // empties the pointer.
    windows_[window->label()] = std::move(window);
}

void ShellApp::removeWindow(std::string_view label) {
    bool lastGone = false;
    std::shared_ptr<ResourceTable> resources;
    {
        // Both entries leave the maps under one lock, so no lookup sees a window without its
        // table. The table is cleared after the lock is released, because the mutex is not
        // recursive and cleanup may look up windows.
        std::lock_guard lock(windowsMutex_);
        auto it = windows_.find(label);
        // An unknown or already removed label stops here, so a repeated removal cannot request a
        // second exit.
        if (it == windows_.end()) return;
        windows_.erase(it);
        if (auto table = resourceTables_.find(label); table != resourceTables_.end()) {
            resources = std::move(table->second);
            resourceTables_.erase(table);
        }
        lastGone = windows_.empty();
    }
    // The web view is gone, and with it what was made for its pages.
    if (resources) resources->clear();
    if (lastGone) requestExit(std::nullopt);
}

void ShellApp::addMenuListener(MenuListener listener) {
    std::lock_guard lock(menuMutex_);
    menuListeners_.push_back(std::move(listener));
}

void ShellApp::dispatchMenuEvent(const std::string& itemId) {
    requireMainThread("ShellApp::dispatchMenuEvent");
    // Calling a copy, with the mutex released, lets a listener add another one without deadlock;
    // the new one first hears the next event.
    std::vector<MenuListener> listeners;
    {
        std::lock_guard lock(menuMutex_);
        listeners = menuListeners_;
    }
    for (auto& listener : listeners) listener(*this, itemId);
}

void ShellApp::addTrayIcon(std::unique_ptr<TrayIcon> icon) {
    requireMainThread("ShellApp::addTrayIcon");
    std::lock_guard lock(menuMutex_);
    trayIcons_.push_back(std::move(icon));
}

std::shared_ptr<TrayHandle> ShellApp::shellTrayIcon(std::string_view id) const {
    std::lock_guard lock(menuMutex_);
    // Searches from the newest icon back, so of two icons with the same id the later one is found.
    for (auto it = trayIcons_.rbegin(); it != trayIcons_.rend(); ++it)
        if ((*it)->id() == id) return (*it)->handle();
    return nullptr;
}

void ShellApp::deliverEvent(const AppEvent& event) {
    for (auto& service : services_.snapshot()) service->onEvent(event);
}

void ShellApp::emit(const std::string& name, const nlohmann::json& payload) { (void)bridge_->emit(name, payload); }

bool ShellApp::postToMain(std::function<void()> operation) { return kivo::postToMain(std::move(operation)); }

void ShellApp::requestExit(std::optional<int> code) {
    // False means the main loop did not accept the request. The Exit event is then delivered on
    // the calling thread, without ExitRequested before it, and the process ends here.
    if (kivo::postToMain([this, code] { exitOnMainThread(code); })) return;
    // The loop cannot take the request any more: clean up here and leave the
    // way the end of runShell would.
    deliverEvent({AppEventKind::Exit, code});
    // A restart ends with status 0, not the 2147483647 passed in as the code.
    if (restart_) {
        startAgain();
        std::exit(0);
    }
    std::exit(code.value_or(0));
}

void ShellApp::requestRestart() {
    // Set before the request, so whichever exit path runs already sees the flag.
    restart_ = true;
    requestExit(kRestartExitCode);
}

void ShellApp::startAgain() const {
    auto program = launchablePath(appImage_);
    // For example, "kivo" becomes "./kivo", while "/opt/kivo" stays as it is.
    if (!program) return;
    // A path without a "/" still names a file here, not a program on PATH.
    std::vector<std::string> argv{program->find('/') == std::string::npos ? "./" + *program : *program};
    // Skips the old program path, which argv already replaces: {"kivo", "--x"} adds only "--x".
    // The check keeps begin() + 1 valid when there are no arguments.
    if (!arguments_.empty()) argv.insert(argv.end(), arguments_.begin() + 1, arguments_.end());
    // The path is the program itself (no PATH search). It shares our
    // standard streams and session, as if started where we were; a failed
    // start changes nothing about our exit.
    DetachedStart how;
    how.streams = ChildStream::Inherit;
    how.newSession = false;
    (void)startDetached(argv, how);
}

void ShellApp::exitOnMainThread(std::optional<int> code) {
    requireMainThread("ShellApp::exitOnMainThread");
    // The first request wins: later ones neither reach the hooks again nor change the recorded
    // exit code.
    if (exiting_) return;
    // Nothing in this shell vetoes an exit, so the request always proceeds.
    deliverEvent({AppEventKind::ExitRequested, code});
    exiting_ = true;
    exitCode_ = code;
    if (loop_) g_main_loop_quit(loop_);
}

void ShellApp::dropWindowsAndTrays() {
    std::map<std::string, std::shared_ptr<MainWindow>, std::less<>> windows;
    std::map<std::string, std::shared_ptr<ResourceTable>, std::less<>> resources;
    {
        std::lock_guard lock(windowsMutex_);
        // Swapping empties the shared maps first, so lookups find nothing during the teardown. A
        // removeWindow call set off by destroy() then finds no label and requests no exit, and it
        // can take the mutex because the lock is already released.
        windows.swap(windows_);
        resources.swap(resourceTables_);
    }
    for (auto& [label, table] : resources) table->clear();
    for (auto& [label, window] : windows) window->destroy();
    windows.clear();
    std::lock_guard lock(menuMutex_);
    trayIcons_.clear();
}

}  // namespace kivo
