/*
 * Answers a page's fetch of a stored channel message, finding the web view's queue through the
 * lookup given at construction instead of through the application.
 */
#include "bridge/channels/channel_service.h"

#include "bridge/channels/page_channel.h"

namespace kivo {

ChannelFetchService::ChannelFetchService(QueueLookup queues)
    : Service("__LUMEN_CHANNEL__"), queues_(std::move(queues)) {
    addCommand("fetch", RunsOn::MainThread, [this](Invocation& call) {
        const std::string* header = call.headers.find("Lumen-Channel-Id");
        auto id = header ? parseDecimalU32(*header) : std::nullopt;
        if (!id) return call.resolver->reject("missing channel id header");
        // Only the document the data was sent to can take it.
        auto data = queues_(call.webviewLabel)->take(*id, call.document);
        if (!data) return call.resolver->reject("data not found");
        // JSON goes out as the text that was stored, without a parse, and anything else as raw
        // bytes.
        if (auto* json = std::get_if<ChannelJson>(&*data)) return call.resolver->resolveJsonText(std::move(json->text));
        call.resolver->resolveBytes(std::move(std::get<Bytes>(*data)));
    });
}

}  // namespace kivo
