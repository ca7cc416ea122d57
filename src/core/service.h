// A service: a name (also the service part of its bridge commands), an
// optional page script, hooks, and a table from command name to handler.
// The application attaches itself as the service's host before the start
// hook runs; every hook and command reaches the application through host().
#pragma once

#include <cassert>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "core/host.h"
#include "core/invocation.h"

namespace kivo {

enum class AppEventKind { Ready, ExitRequested, Exit };

struct AppEvent {
    AppEventKind kind;
    std::optional<int> exitCode;  // ExitRequested only; none for a window close
};

class Service {
public:
    explicit Service(std::string name) : name_(std::move(name)) {}
    virtual ~Service() = default;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const std::string& name() const { return name_; }

    // Called once, on the main thread, before start().
    void attach(Host& host) { host_ = &host; }
    bool attached() const { return host_ != nullptr; }

    // Installed into every page, in service-list order. Empty for none.
    virtual std::string pageScript() const { return {}; }

    // Runs once while the application is built, with this service's section
    // of the built-in configuration (JSON null when it has none).
    virtual Status start(const nlohmann::json& /*section*/) { return {}; }

    virtual void onWindowCreated(const std::string& /*label*/) {}
    virtual void onWebviewCreated(const std::string& /*label*/) {}
    virtual void onEvent(const AppEvent&) {}

    // Where a command's handler runs. Commands that may block (bus calls,
    // files, network) run on the worker pool. Commands that only read or
    // change main-thread state (windows, listeners, the bridge's queues)
    // run on the main thread, which spares the page two thread hops per call.
    enum class RunsOn { WorkerPool, MainThread };

    struct Command {
        CommandHandler handler;
        RunsOn runsOn;
    };

    // Null when the service has no command of that name.
    const Command* command(std::string_view commandName) const {
        auto it = commands_.find(commandName);
        return it == commands_.end() ? nullptr : &it->second;
    }

protected:
    Host& host() const {
        assert(host_ && "a service reaches the host only once it is attached");
        return *host_;
    }

    void addCommand(std::string commandName, RunsOn runsOn, CommandHandler handler) {
        commands_.emplace(std::move(commandName), Command{std::move(handler), runsOn});
    }

private:
    std::string name_;
    Host* host_ = nullptr;
    std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace kivo
