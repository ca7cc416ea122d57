// One bridge call as a service's command handler sees it.
//
// Handlers run where their command says (core/service.h): on the main
// thread, or on a worker thread of the bridge's pool. They decode their
// arguments (core/arguments.h), do the work, and answer through the resolver
// exactly once, from any thread; a second answer is ignored. Worker-pool
// handlers send window and web view operations to the main thread with
// host().postToMain.
//
//   addCommand("title", RunsOn::MainThread, [](Invocation& call) {
//       auto label = optionalArg<std::string>(call, "label");
//       if (!label) return call.resolver->reject(label.error());
//       call.resolver->resolve("KIVO");
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_header.h"
#include "core/scope.h"

namespace kivo {

using Bytes = std::vector<std::uint8_t>;

// The request body: a JSON value, or raw bytes when the page sent binary data.
using InvokeBody = std::variant<nlohmann::json, Bytes>;

// Answers one call exactly once, from any thread.
class Resolver {
public:
    virtual ~Resolver() = default;
    virtual void resolve(nlohmann::json value) = 0;
    // A result that is already serialised JSON text.
    virtual void resolveJsonText(std::string text) = 0;
    virtual void resolveBytes(Bytes bytes) = 0;
    virtual void reject(nlohmann::json error) = 0;
};

class ChannelSink;

struct Invocation {
    std::string command;  // short name, e.g. "set_title"
    // The body. A long list of bytes may be held packed, as one binary JSON
    // value (bridge/transport/ipc_request.h); a reader that wants it as the array of
    // numbers the page sent unpacks it in place, so reading may change the
    // body even through a const call. That needs no lock: an Invocation has
    // a single reader, since the bridge makes each call's body a value of
    // its own and hands it to one handler at a time.
    mutable InvokeBody body;
    std::string webviewLabel;
    std::string windowLabel;
    // The token of the calling document: what it registers (event listeners,
    // page channels) belongs to that document alone.
    std::string document;
    // In the order they came; where a name repeats, the first is the call's value.
    HeaderList headers;
    // The command scopes named by the grants that let the call through, and
    // where to read them; services that honour scopes go through scopeOf().
    std::vector<std::uint64_t> scopeIds;
    const ScopeSource* scopes = nullptr;
    std::shared_ptr<Resolver> resolver;
    // Delivers page-channel messages to the calling web view (bridge/channels/page_channel.h).
    std::shared_ptr<ChannelSink> channels;
};

// The scope values for `service`'s call: the command scopes of its grants,
// in grant order, then the global scope registered under `service`. Empty
// lists when the call carries no scope source.
Result<ScopeLists> scopeOf(const Invocation& call, std::string_view service);

using CommandHandler = std::function<void(Invocation&)>;

// Serialises JSON for the page; invalid UTF-8 in strings is replaced rather
// than making the call fail.
std::string dumpJson(const nlohmann::json& value);

// A decimal u32 with an optional leading "+", as pages write ids in headers
// and channel strings.
std::optional<std::uint32_t> parseDecimalU32(std::string_view text);

}  // namespace kivo
