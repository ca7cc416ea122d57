/*
 * Numbers and forwards a channel's messages to its sink, and builds channels from command
 * arguments by joining the parsed id with the call's own sink.
 */
#include "core/channel.h"

#include "core/arguments.h"

namespace kivo {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

}  // namespace

void PageChannel::send(const nlohmann::json& message) {
    // fetch_add returns the value before the increment, so the first index is 0 and threads
    // sending at once get different ones.
    const std::uint32_t index = counter_->fetch_add(1);
    sink_->sendChannelMessage(id_, index, ChannelJson{dumpJson(message)});
}

Result<std::uint32_t> parseChannelId(const nlohmann::json& value) {
    if (!value.is_string()) return makeError("invalid channel string");
    // The type check above has to come first, since get_ref throws on anything but a string.
    const auto& text = value.get_ref<const std::string&>();
    if (!std::string_view(text).starts_with(kChannelPrefix)) return makeError("invalid channel string");
    auto id = parseDecimalU32(std::string_view(text).substr(kChannelPrefix.size()));
    if (!id) return makeError("invalid channel ID");
    return *id;
}

Result<PageChannel> channelArg(const Invocation& call, std::string_view key) {
    auto id = argWith<std::uint32_t>(call, key, parseChannelId);
    if (!id) return std::move(id).takeError();
    // Each channel built here counts from 0, so a command should read the argument once and copy
    // the result; a second read would repeat indexes.
    return PageChannel(*id, call.channels);
}

Result<std::optional<PageChannel>> optionalChannelArg(const Invocation& call, std::string_view key) {
    auto id = optionalArgWith<std::uint32_t>(call, key, parseChannelId);
    if (!id) return std::move(id).takeError();
    if (!*id) return std::optional<PageChannel>();
    return std::optional<PageChannel>(PageChannel(**id, call.channels));
}

}  // namespace kivo
