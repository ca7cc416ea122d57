/*
 * Drives services without a page: a command becomes an Invocation, its handler runs on the test's
 * thread or on a worker of its own, and the first answer is handed back. Work that either thread
 * posts through FakeHost waits in a queue, which runMainThread empties in turn with the default
 * GLib context. The resolver and the host each guard their records with a mutex, since workers
 * write to them while the test thread reads. The fixture must be built on the thread that later
 * makes the calls, because that thread acquires the context.
 */
#include "service_fixture.h"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace kivo::testing {

Result<ScopeLists> StaticScopes::commandScope(std::uint64_t id) const {
    auto it = command.find(id);
    // An unknown id is an error here, while globalScope answers an unknown service with empty
    // lists.
    if (it == command.end()) return makeError("missing command scope for key " + std::to_string(id));
    return it->second;
}

ScopeLists StaticScopes::globalScope(std::string_view service) const {
    auto it = global.find(service);
    return it == global.end() ? ScopeLists{} : it->second;
}

namespace {

// Keeps the first answer and counts them all. It is held by shared_ptr, so a handler that kept its
// reference can still answer after the call has given up waiting.
class RecordingResolver final : public Resolver {
public:
    void resolve(nlohmann::json value) override { settle(PageAnswer::of(std::move(value))); }
    void resolveJsonText(std::string text) override {
        // Text that does not parse raises no exception: it becomes a discarded JSON value and is
        // still recorded as a Value answer.
        settle(PageAnswer::of(nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false)));
    }
    void resolveBytes(Bytes bytes) override { settle(PageAnswer::raw(std::move(bytes))); }
    void reject(nlohmann::json error) override { settle(PageAnswer::error(std::move(error))); }

    std::optional<PageAnswer> answer() {
        std::lock_guard lock(mutex_);
        return answer_;
    }
    int answers() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    void settle(PageAnswer answer) {
        std::lock_guard lock(mutex_);
        // The count rises with every answer but only the first is stored, as a promise settles
        // once. call() reads the count to catch a second answer.
        if (count_++ == 0) answer_ = std::move(answer);
    }
    std::mutex mutex_;
    std::optional<PageAnswer> answer_;
    int count_ = 0;
};

}  // namespace

// GoogleTest finds this by argument lookup and uses it to print answers in failed comparisons.
void PrintTo(const PageAnswer& answer, std::ostream* out) {
    switch (answer.kind) {
        case PageAnswer::Kind::None: *out << "no answer"; break;
        case PageAnswer::Kind::Value: *out << "value " << answer.value.dump(); break;
        case PageAnswer::Kind::Error: *out << "error " << answer.value.dump(); break;
        case PageAnswer::Kind::Bytes: *out << answer.bytes.size() << " bytes"; break;
    }
}

std::shared_ptr<Window> FakeHost::window(std::string_view label) const {
    auto it = windowsByLabel.find(label);
    return it == windowsByLabel.end() ? nullptr : it->second;
}

std::shared_ptr<ResourceTable> FakeHost::resources(std::string_view webviewLabel) const {
    auto it = resourceTables.find(webviewLabel);
    return it == resourceTables.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> FakeHost::windows() const {
    std::vector<std::shared_ptr<Window>> all;
    for (const auto& [label, window] : windowsByLabel) all.push_back(window);
    return all;
}

void FakeHost::emit(const std::string& name, const nlohmann::json& payload) {
    std::lock_guard lock(mutex_);
    emitted.emplace_back(name, payload);
}

void FakeHost::requestExit(std::optional<int> code) {
    std::lock_guard lock(mutex_);
    exitRequests.push_back(code);
}

void FakeHost::requestRestart() {
    std::lock_guard lock(mutex_);
    ++restartRequests;
}

bool FakeHost::postToMain(std::function<void()> operation) {
    std::lock_guard lock(mutex_);
    // Only queues the operation, from whichever thread; it runs later, when runMainThread takes
    // it. Posting is never refused.
    posted.push_back(std::move(operation));
    return true;
}

ServiceFixture::ServiceFixture() {
    // The test thread is the main thread while the fixture lives.
    EXPECT_TRUE(g_main_context_acquire(g_main_context_default()));
}

ServiceFixture::~ServiceFixture() {
    // What is still queued must run while this thread owns the context and the host member is
    // alive.
    runMainThread();
    g_main_context_release(g_main_context_default());
}

// Each pass drains the GLib context, then runs at most one posted operation, so sources that the
// operation adds are served before the next one. It returns after a pass that found neither, so an
// operation that keeps posting itself would never let it end.
void ServiceFixture::runMainThread() {
    for (;;) {
        bool ran = false;
        while (g_main_context_iteration(g_main_context_default(), FALSE)) ran = true;
        std::function<void()> next;
        {
            // The lock covers only the removal. The operation runs unlocked because it may call
            // postToMain or emit, which take this same non-recursive mutex.
            std::lock_guard lock(host.mutex_);
            if (!host.posted.empty()) {
                next = std::move(host.posted.front());
                host.posted.pop_front();
            }
        }
        if (next) {
            next();
            ran = true;
        }
        if (!ran) return;
    }
}

PageAnswer ServiceFixture::invoke(Service& service, std::string_view command, nlohmann::json body,
                                  const Caller& caller) {
    return call(service, command, std::move(body), caller);
}

PageAnswer ServiceFixture::invokeBytes(Service& service, std::string_view command, Bytes body,
                                       const Caller& caller) {
    return call(service, command, std::move(body), caller);
}

PageAnswer ServiceFixture::call(Service& service, std::string_view command, InvokeBody body,
                                const Caller& caller) {
    const Service::Command* entry = service.command(command);
    if (!entry) {
        ADD_FAILURE() << service.name() << " has no command " << command;
        return PageAnswer::none();
    }
    auto resolver = std::make_shared<RecordingResolver>();
    Invocation call;
    call.command = std::string(command);
    call.body = std::move(body);
    call.webviewLabel = caller.webview;
    call.windowLabel = caller.window;
    call.document = caller.document;
    for (const auto& [name, value] : caller.headers) call.headers.emplace(name, value);
    call.scopes = callScopes;
    call.scopeIds = callScopeIds;
    call.resolver = resolver;
    call.channels = channels;
    if (entry->runsOn == Service::RunsOn::MainThread) {
        entry->handler(call);
    } else {
        // The join comes before the main thread's work is run, so a worker handler must post and
        // return; one that blocked on its posted work would hang here, outside the time limit
        // below.
        std::thread worker([&] { entry->handler(call); });
        worker.join();
    }
    // Worker-pool commands may answer from work they posted to the main
    // thread, or from a thread of their own: wait a bounded time for either.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        runMainThread();
        if (resolver->answer() || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // An answer can arrive before its sender has posted the rest of its work; this pass runs what
    // has been queued since, and lets a second answer from it be counted.
    runMainThread();
    EXPECT_LE(resolver->answers(), 1) << command << " answered more than once";
    // With no answer by the deadline the result is None, and the test's own comparison decides
    // whether that is a failure.
    return resolver->answer().value_or(PageAnswer::none());
}

}  // namespace kivo::testing
