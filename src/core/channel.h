// Page channels as a command sees them: a stream of indexed messages to one
// callback of the calling page.
//
// A command receives a channel as the text "__CHANNEL__:<callback id>":
//   auto channel = channelArg(call, "onEvent");
//   if (!channel) return call.resolver->reject(channel.error());
//   channel->send({{"event", "Progress"}});   // index 0, then 1, 2, ...
//
// How a message reaches the page (inline or fetched) is the bridge's business.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "core/invocation.h"

namespace kivo {

// A message body: JSON text or raw bytes.
struct ChannelJson {
    std::string text;
};
using ChannelData = std::variant<ChannelJson, Bytes>;

// Sends channel messages into one document; implemented by the bridge.
class ChannelSink {
public:
    virtual ~ChannelSink() = default;
    // `index` is absent for unindexed messages (command answers).
    virtual void sendChannelMessage(std::uint32_t channelId, std::optional<std::uint32_t> index,
                                    ChannelData data) = 0;
};

class PageChannel {
public:
    PageChannel(std::uint32_t id, std::shared_ptr<ChannelSink> sink)
        : id_(id), sink_(std::move(sink)), counter_(std::make_shared<std::atomic<std::uint32_t>>(0)) {}

    std::uint32_t id() const { return id_; }
    // Never blocks on the page. Copies of a channel share one counter.
    void send(const nlohmann::json& message);

private:
    std::uint32_t id_;
    std::shared_ptr<ChannelSink> sink_;
    std::shared_ptr<std::atomic<std::uint32_t>> counter_;
};

// "__CHANNEL__:<u32>" -> the id; "invalid channel string" or "invalid channel ID".
Result<std::uint32_t> parseChannelId(const nlohmann::json& value);
// A channel argument, with the argument-error text on failure.
Result<PageChannel> channelArg(const Invocation& call, std::string_view key);
// The same for an argument the page may leave out or set to null.
Result<std::optional<PageChannel>> optionalChannelArg(const Invocation& call, std::string_view key);

}  // namespace kivo
