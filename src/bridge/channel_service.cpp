/*
 * Hands a waiting channel message to the page that asks for it by id in a request header. The
 * handler reaches the web view's queue through the application, so start must have set the pointer
 * before the first fetch.
 */
#include "bridge/channel_service.h"

#include "app/shell_app.h"
#include "bridge/ipc_request.h"
#include "bridge/page_bridge.h"

namespace kivo {

ChannelFetchService::ChannelFetchService() : Service("__LUMEN_CHANNEL__") {
    addCommand("fetch", [this](Invocation& call) {
        const std::string* header = call.headers.find("Lumen-Channel-Id");
        auto id = header ? parseDecimalU32(*header) : std::nullopt;
        if (!id) return call.resolver->reject("missing channel id header");
        // Only the document the data was sent to can take it.
        auto data = app_->bridge().channelQueue(call.webviewLabel)->take(*id, call.document);
        // Taking removes the entry, so a second fetch of the same id ends here.
        if (!data) return call.resolver->reject("data not found");
        if (auto* json = std::get_if<ChannelJson>(&*data)) return call.resolver->resolveJsonText(std::move(json->text));
        call.resolver->resolveBytes(std::move(std::get<Bytes>(*data)));
    });
}

Status ChannelFetchService::start(ShellApp& app, const nlohmann::json&) {
    app_ = &app;
    return {};
}

}  // namespace kivo
