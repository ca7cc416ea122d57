// Page channels: streams of messages from a command to one page callback,
// and the scripts that carry them and command answers into the page.
//
// Commands hold channels (core/channel.h); this is the bridge's side.
//
// Small messages travel inline in the evaluated script (JSON up to 8191
// bytes, raw data under 1024 bytes); larger ones wait in the web view's
// ChannelDataQueue and the page fetches them with one extra request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/transport/invoke_request.h"
#include "core/channel.h"
#include "common/result.h"

namespace kivo {

inline constexpr std::size_t kMaxInlineJsonBytes = 8191;
inline constexpr std::size_t kMaxInlineRawBytes = 1023;

// Per web view: bodies waiting for the page to fetch them, by data id. Each
// entry belongs to the document it was sent to, and only that document's
// fetch takes it. Data ids are drawn at random so that nothing can be learnt
// from them about what else is waiting.
class ChannelDataQueue {
public:
    std::uint32_t store(std::string owner, ChannelData data);
    std::optional<ChannelData> take(std::uint32_t dataId, std::string_view owner);
    // The document is gone for good: its waiting data goes with it.
    void dropOwner(std::string_view owner);
    std::size_t size() const;

private:
    struct Entry {
        std::string owner;
        ChannelData data;
    };
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Entry> entries_;
};

// Scripts evaluated in the page.
// "window.__LUMEN_INTERNALS__.runCallback(<id>, <data expression>)"
std::string runCallbackScript(std::uint32_t callbackId, std::string_view dataExpression);
// "new Uint8Array([1,2,...]).buffer"
std::string byteArrayExpression(const Bytes& bytes);

// The script that hands one channel message to document `owner`: inline when
// small, otherwise stored in `queue` for it and fetched by the page.
std::string channelMessageScript(ChannelDataQueue& queue, const std::string& owner, std::uint32_t channelId,
                                 std::optional<std::uint32_t> index, ChannelData data);

// The script answering a call that came over the fallback path (from the
// document `request.document`).
std::string fallbackResponseScript(const InvokeRequest& request, const InvokeResponse& response,
                                   ChannelDataQueue& queue);

}  // namespace kivo
