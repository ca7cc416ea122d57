// Runs a service's commands the way the bridge does, without GTK or WebKit,
// and hands back what the page would receive.
//
//   ServiceFixture f;
//   auto app = f.add(std::make_shared<AppService>());
//   EXPECT_EQ(f.invoke(*app, "version"), PageAnswer::value("1.2.3"));
//
// The test thread plays the main thread (it owns the default main context
// while the fixture lives): main-thread commands run on it, worker-pool
// commands on a thread of their own, and whatever either posts to the main
// thread runs before invoke() returns.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channel.h"
#include "core/host.h"
#include "core/resources.h"
#include "core/invocation.h"
#include "core/service.h"
#include "core/service_list.h"
#include "core/tray.h"
#include "core/window.h"

namespace kivo::testing {

// One answer as the page's promise sees it.
struct PageAnswer {
    enum class Kind { None, Value, Bytes, Error };
    Kind kind = Kind::None;
    nlohmann::json value;  // Value and Error
    Bytes bytes;           // Bytes

    static PageAnswer none() { return {}; }
    static PageAnswer of(nlohmann::json v) { return {Kind::Value, std::move(v), {}}; }
    static PageAnswer error(nlohmann::json e) { return {Kind::Error, std::move(e), {}}; }
    static PageAnswer raw(Bytes b) { return {Kind::Bytes, nullptr, std::move(b)}; }

    bool operator==(const PageAnswer&) const = default;
};
void PrintTo(const PageAnswer& answer, std::ostream* out);

// Scope values held as plain lists.
struct StaticScopes final : ScopeSource {
    std::map<std::uint64_t, ScopeLists> command;
    std::map<std::string, ScopeLists, std::less<>> global;

    Result<ScopeLists> commandScope(std::uint64_t id) const override;
    ScopeLists globalScope(std::string_view service) const override;
};

// A host whose effects are recorded instead of carried out.
class FakeHost final : public Host {
public:
    Identity identityValue;
    std::vector<std::string> argumentsValue{"/usr/bin/kivo-desktop"};
    // No scope values unless a test brings its own.
    std::shared_ptr<const ScopeSource> scopeSource = std::make_shared<StaticScopes>();
    std::optional<std::string> appImage;
    ServiceList services;
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windowsByLabel;
    // The calling page's web view "main" has a table from the start.
    std::map<std::string, std::shared_ptr<ResourceTable>, std::less<>> resourceTables{
        {"main", std::make_shared<ResourceTable>()}};

    std::vector<std::pair<std::string, nlohmann::json>> emitted;
    std::vector<std::optional<int>> exitRequests;
    int restartRequests = 0;
    std::vector<std::string> menuEvents;  // main thread
    std::deque<std::function<void()>> posted;

    const Identity& identity() const override { return identityValue; }
    const ScopeSource& scopes() const override { return *scopeSource; }
    const std::vector<std::string>& arguments() const override { return argumentsValue; }
    const std::optional<std::string>& appImagePath() const override { return appImage; }
    std::shared_ptr<Window> window(std::string_view label) const override;
    std::vector<std::shared_ptr<Window>> windows() const override;
    std::shared_ptr<ResourceTable> resources(std::string_view webviewLabel) const override;
    std::shared_ptr<Service> service(std::string_view name) const override { return services.find(name); }
    void emit(const std::string& name, const nlohmann::json& payload) override;
    void requestExit(std::optional<int> code) override;
    void requestRestart() override;
    void dispatchMenuEvent(const std::string& itemId) override { menuEvents.push_back(itemId); }
    // The shell's tray icons by tray id.
    std::map<std::string, std::shared_ptr<TrayHandle>, std::less<>> shellTrays;
    std::shared_ptr<TrayHandle> shellTrayIcon(std::string_view id) const override {
        auto it = shellTrays.find(id);
        return it == shellTrays.end() ? nullptr : it->second;
    }
    bool postToMain(std::function<void()> operation) override;

private:
    friend class ServiceFixture;
    mutable std::mutex mutex_;  // emitted, exitRequests, restartRequests, posted
};

// The calling page, as the bridge would describe it.
struct Caller {
    std::string webview = "main";
    std::string window = "main";
    std::string document = "document-1";
    std::vector<std::pair<std::string, std::string>> headers;
};

class ServiceFixture {
public:
    ServiceFixture();
    ~ServiceFixture();

    FakeHost host;
    // Where the calls' page-channel messages go (none: calls have no channels).
    std::shared_ptr<ChannelSink> channels;
    // What every call's grants bring (core/scope.h): the source and the
    // command scope ids. No scope values by default.
    const ScopeSource* callScopes = nullptr;
    std::vector<std::uint64_t> callScopeIds;

    // Registers, attaches and starts `service` with `section`; a failing
    // start fails the test.
    template <class S>
    std::shared_ptr<S> add(std::shared_ptr<S> service, const nlohmann::json& section = nullptr) {
        host.services.add(service);
        service->attach(host);
        auto started = service->start(section);
        EXPECT_TRUE(started) << service->name() << " did not start: " << (started ? "" : started.error());
        return service;
    }

    // Calls `command` of `service` with a JSON body and waits for the answer
    // (None when the command never answered).
    PageAnswer invoke(Service& service, std::string_view command, nlohmann::json body = nlohmann::json::object(),
                      const Caller& caller = {});
    // The same with a raw-bytes body.
    PageAnswer invokeBytes(Service& service, std::string_view command, Bytes body, const Caller& caller = {});

    // Runs what was posted to the main thread, until nothing is left.
    void runMainThread();

private:
    PageAnswer call(Service& service, std::string_view command, InvokeBody body, const Caller& caller);
};

}  // namespace kivo::testing
