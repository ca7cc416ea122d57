// The running application: the service list, the built-in context, the
// windows by label, the page bridge, the tray icons and the menu listeners.
// Services see it as their Host (core/host.h); the rest of the interface is
// for the start-up and exit sequences, the window and the tray.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/built_in_context.h"
#include "core/host.h"
#include "core/service_list.h"

typedef struct _GMainLoop GMainLoop;

namespace kivo {

class MainWindow;
class PageBridge;
class TrayIcon;

using MenuListener = std::function<void(class ShellApp&, const std::string& itemId)>;

class ShellApp final : public Host {
public:
    ShellApp(const BuiltInContext& context, ServiceList& services, std::vector<std::string> arguments,
             std::string invokeKey);
    ~ShellApp() override;

    const BuiltInContext& context() const { return context_; }
    ServiceList& services() { return services_; }
    std::shared_ptr<Service> service(std::string_view name) const override { return services_.find(name); }

    // The process's command line, program path first, as it was at start.
    const std::vector<std::string>& arguments() const override { return arguments_; }
    // The APPIMAGE variable as it was at start, if set.
    const std::optional<std::string>& appImagePath() const override { return appImage_; }
    const Identity& identity() const override { return context_.identity(); }
    const ScopeSource& scopes() const override { return context_.permissions(); }
    const std::string& invokeKey() const { return invokeKey_; }
    // The page bridge: transport, dispatch, page channels and events.
    PageBridge& bridge() { return *bridge_; }

    // Windows by label. Lookup is safe from any thread; the window's GTK
    // objects are touched on the main thread only.
    std::shared_ptr<Window> window(std::string_view label) const override;
    std::vector<std::shared_ptr<Window>> windows() const override;
    std::shared_ptr<ResourceTable> resources(std::string_view webviewLabel) const override;
    // Main thread.
    void addWindow(std::shared_ptr<MainWindow> window);
    void removeWindow(std::string_view label);  // the last one gone requests exit

    // Menu activations of every menu in the application go to these listeners.
    void addMenuListener(MenuListener listener);
    void dispatchMenuEvent(const std::string& itemId) override;  // main thread

    void addTrayIcon(std::unique_ptr<TrayIcon> icon);  // main thread
    std::shared_ptr<TrayHandle> shellTrayIcon(std::string_view id) const override;

    // Asks the event loop to exit with `code` (none for a window close).
    void requestExit(std::optional<int> code) override;
    // Marks the application for restart and requests exit with the status
    // 2147483647, which says "restarting" to the exit-requested hooks.
    void requestRestart() override;
    bool postToMain(std::function<void()> operation) override;

    // Delivers an application event to every service's hook in list order.
    void deliverEvent(const AppEvent& event);

    // Emits a named event with a JSON payload to every page listener.
    void emit(const std::string& name, const nlohmann::json& payload) override;

    // Entry points for the lifecycle in run_shell.cpp.
    void attachLoop(GMainLoop* loop) { loop_ = loop; }
    std::optional<int> exitCode() const { return exitCode_; }
    bool restartRequested() const { return restart_; }
    void dropWindowsAndTrays();
    // Starts the program again with the same arguments, from the AppImage
    // when the process came from one; a failure to start is ignored.
    void startAgain() const;

private:
    void exitOnMainThread(std::optional<int> code);

    const BuiltInContext& context_;
    ServiceList& services_;
    std::vector<std::string> arguments_;
    std::optional<std::string> appImage_;
    std::string invokeKey_;
    std::unique_ptr<PageBridge> bridge_;

    mutable std::mutex windowsMutex_;
    std::map<std::string, std::shared_ptr<MainWindow>, std::less<>> windows_;
    // Each window's one web view carries the window's label.
    std::map<std::string, std::shared_ptr<ResourceTable>, std::less<>> resourceTables_;

    mutable std::mutex menuMutex_;
    std::vector<MenuListener> menuListeners_;
    std::vector<std::unique_ptr<TrayIcon>> trayIcons_;

    GMainLoop* loop_ = nullptr;
    std::optional<int> exitCode_;
    std::atomic<bool> restart_{false};
    bool exiting_ = false;
};

}  // namespace kivo
