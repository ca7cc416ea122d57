// A service: a name (also the service part of its bridge commands), an
// optional page script, hooks, and a table from command name to handler.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bridge/invocation.h"
#include "common/result.h"

namespace kivo {

class ShellApp;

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

    // Installed into every page, in service-list order. Empty for none.
    virtual std::string pageScript(const ShellApp&) const { return {}; }

    // Runs once while the application is built, with this service's section
    // of the built-in configuration (JSON null when it has none).
    virtual Status start(ShellApp&, const nlohmann::json& /*section*/) { return {}; }

    virtual void onWindowCreated(ShellApp&, const std::string& /*label*/) {}
    virtual void onWebviewCreated(ShellApp&, const std::string& /*label*/) {}
    virtual void onEvent(ShellApp&, const AppEvent&) {}

    // Where a command's handler runs. Commands that may block (bus calls,
    // files, network) run on the worker pool; quick lookups that only read
    // shell state may answer on the main thread and spare the page a thread
    // hop per call.
    enum class RunsOn { WorkerPool, MainThread };

    struct Command {
        CommandHandler handler;
        RunsOn runsOn = RunsOn::WorkerPool;
    };

    // Null when the service has no command of that name.
    const Command* command(std::string_view commandName) const {
        auto it = commands_.find(commandName);
        return it == commands_.end() ? nullptr : &it->second;
    }

protected:
    void addCommand(std::string commandName, CommandHandler handler, RunsOn runsOn = RunsOn::WorkerPool) {
        commands_.emplace(std::move(commandName), Command{std::move(handler), runsOn});
    }

private:
    std::string name_;
    std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace kivo
