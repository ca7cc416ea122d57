// What a service sees of the running application. The application object
// implements it; tests use a fake (tests/core/service_fixture.h).
//
// Any thread, unless a method says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.h"

namespace kivo {

class ResourceTable;
class ScopeSource;
class Service;
class TrayHandle;
class Window;

class Host {
public:
    virtual ~Host() = default;

    virtual const Identity& identity() const = 0;
    // The process's command line, program path first, as it was at start.
    virtual const std::vector<std::string>& arguments() const = 0;
    // The APPIMAGE variable as it was at start, if set.
    virtual const std::optional<std::string>& appImagePath() const = 0;

    // Windows by label; their GTK objects are touched on the main thread only.
    virtual std::shared_ptr<Window> window(std::string_view label) const = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() const = 0;

    // The objects created for the page of web view `webviewLabel`
    // (core/resources.h), or null when there is no such web view. The table
    // goes with its web view.
    virtual std::shared_ptr<ResourceTable> resources(std::string_view webviewLabel) const = 0;

    // The build's scope values (core/scope.h), for work a service does
    // outside a page's call; calls carry theirs.
    virtual const ScopeSource& scopes() const = 0;

    // Another registered service, or null.
    virtual std::shared_ptr<Service> service(std::string_view name) const = 0;
    template <class T>
    std::shared_ptr<T> serviceAs(std::string_view name) const {
        return std::dynamic_pointer_cast<T>(service(name));
    }

    // Emits a named event with a JSON payload to every page listener.
    virtual void emit(const std::string& name, const nlohmann::json& payload) = 0;

    // Asks the event loop to exit with `code` (none for a window close).
    virtual void requestExit(std::optional<int> code) = 0;
    // Marks the application for restart and requests exit.
    virtual void requestRestart() = 0;

    // The shell's own tray icon with tray id `id`, or null. Where two carry
    // the id, the one built last (the icon with the Open/Quit menu). Main thread.
    virtual std::shared_ptr<TrayHandle> shellTrayIcon(std::string_view id) const = 0;

    // Hands a menu activation to the application's menu listeners (the
    // shell tray's Open/Quit handler among them). Main thread.
    virtual void dispatchMenuEvent(const std::string& itemId) = 0;

    // Runs `operation` on the main thread, after what was posted before it.
    // False when it could not be queued (it is then dropped).
    virtual bool postToMain(std::function<void()> operation) = 0;
};

}  // namespace kivo
