/*
 * Turns channel messages and command answers into scripts that call a page callback. A small
 * message is written into the script itself; a larger one is stored in the queue under a random
 * id, and the script makes the page invoke the fetch command with that id. The fetch takes the
 * entry out again, if it comes from the owning document. The queue's methods share one mutex, so
 * threads may store and take at the same time.
 */
#include "bridge/channels/page_channel.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

#include "bridge/trust/dispatch.h"
#include "bridge/transport/ipc_request.h"

namespace kivo {

namespace {

std::uint32_t randomU32() {
    std::uint32_t value = 0;
    for (;;) {
        if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
        // A signal may interrupt the call, which is then tried again; other errors leave the loop
        // for the fallback generator.
        if (errno != EINTR) break;
    }
    // The start-up already drew the invoke key from the same source, so this
    // is not expected; the library's generator is the next best.
    return static_cast<std::uint32_t>(std::random_device{}());
}

// The page-side callback runs only once the fetch resolves. With an index the response is wrapped
// with it, as in "{ message: response, index: 3 }", the same shape inlineExpression gives, so the
// callback sees no difference between the two routes.
std::string fetchScript(std::uint32_t dataId, std::uint32_t callbackId, std::optional<std::uint32_t> index) {
    std::string response = index ? "{ message: response, index: " + std::to_string(*index) + " }" : "response";
    return "window.__LUMEN_INTERNALS__.invoke('" + std::string(kChannelFetchCommand) +
           "', null, { headers: { 'Lumen-Channel-Id': '" + std::to_string(dataId) +
           "' } }).then((response) => window.__LUMEN_INTERNALS__.runCallback(" + std::to_string(callbackId) + ", " +
           response + ")).catch(console.error)";
}

std::string inlineExpression(const ChannelData& data, std::optional<std::uint32_t> index) {
    std::string message = std::holds_alternative<ChannelJson>(data) ? jsonAsScript(std::get<ChannelJson>(data).text)
                                                                     : byteArrayExpression(std::get<Bytes>(data));
    if (!index) return message;
    return "{ message: " + message + ", index: " + std::to_string(*index) + " }";
}

bool fitsInline(const ChannelData& data) {
    if (const auto* json = std::get_if<ChannelJson>(&data)) return json->text.size() <= kMaxInlineJsonBytes;
    return std::get<Bytes>(data).size() <= kMaxInlineRawBytes;
}

}  // namespace

std::uint32_t ChannelDataQueue::store(std::string owner, ChannelData data) {
    std::lock_guard lock(mutex_);
    std::uint32_t id = 0;
    // An id already waiting is drawn again. The lock is held from this check to the insertion, so
    // two callers cannot settle on the same id.
    do {
        id = randomU32();
    } while (entries_.contains(id));
    entries_.emplace(id, Entry{std::move(owner), std::move(data)});
    return id;
}

std::optional<ChannelData> ChannelDataQueue::take(std::uint32_t dataId, std::string_view owner) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(dataId);
    // A wrong owner gets the same answer as an unknown id, and the entry stays for the document it
    // belongs to.
    if (it == entries_.end() || it->second.owner != owner) return std::nullopt;
    ChannelData data = std::move(it->second.data);
    entries_.erase(it);
    return data;
}

void ChannelDataQueue::dropOwner(std::string_view owner) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [owner](const auto& entry) { return entry.second.owner == owner; });
}

std::size_t ChannelDataQueue::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::string runCallbackScript(std::uint32_t callbackId, std::string_view dataExpression) {
    std::string script = "window.__LUMEN_INTERNALS__.runCallback(";
    script += std::to_string(callbackId);
    script += ", ";
    script += dataExpression;
    script += ')';
    return script;
}

std::string byteArrayExpression(const Bytes& bytes) {
    std::string out = "new Uint8Array([";
    // A byte takes at most four characters, as in "255,", and the extra 16 cover the closing text.
    out.reserve(out.size() + bytes.size() * 4 + 16);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        out += std::to_string(bytes[i]);
    }
    out += "]).buffer";
    return out;
}

std::string channelMessageScript(ChannelDataQueue& queue, const std::string& owner, std::uint32_t channelId,
                                 std::optional<std::uint32_t> index, ChannelData data) {
    // The size must be judged before the data is moved into the queue. JSON of 8191 bytes still
    // goes inline and 8192 is stored; for raw data the last inline size is 1023.
    if (fitsInline(data)) return runCallbackScript(channelId, inlineExpression(data, index));
    const std::uint32_t dataId = queue.store(owner, std::move(data));
    return fetchScript(dataId, channelId, index);
}

std::string fallbackResponseScript(const InvokeRequest& request, const InvokeResponse& response,
                                   ChannelDataQueue& queue) {
    // The answer to a fetch must go inline whatever its size: stored again, it would only make the
    // page fetch again, without end.
    const bool channelAllowed = request.command != kChannelFetchCommand && !request.customProtocolIpcBlocked;
    if (const auto* json = std::get_if<InvokeResponse::JsonText>(&response.outcome)) {
        // Only the first character is looked at. A JSON string of 10000 bytes therefore goes
        // inline, while an object of that size is stored.
        const bool structured = json->text.starts_with('{') || json->text.starts_with('[');
        if (structured && channelAllowed)
            return channelMessageScript(queue, request.document, request.callback, std::nullopt,
                                        ChannelJson{json->text});
        return runCallbackScript(request.callback, jsonAsScript(json->text));
    }
    if (const auto* bytes = std::get_if<Bytes>(&response.outcome)) {
        if (channelAllowed) return channelMessageScript(queue, request.document, request.callback, std::nullopt, *bytes);
        return runCallbackScript(request.callback, byteArrayExpression(*bytes));
    }
    // Failures go to the request's error callback and are inlined at any size.
    return runCallbackScript(request.error,
                             jsonAsScript(dumpJson(std::get<InvokeResponse::Failure>(response.outcome).error)));
}

}  // namespace kivo
