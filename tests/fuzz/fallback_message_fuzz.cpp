// Wire format 2 from a hostile page: any text through the script message
// handler, then the answer script for it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/transport/fallback_message.h"
#include "bridge/channels/page_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kivo::Url page = *kivo::Url::parse("https://app.example/");
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto call = kivo::parseFallbackMessage(text, page);
    if (call) {
        kivo::ChannelDataQueue queue;
        (void)kivo::fallbackResponseScript(*call, kivo::InvokeResponse::ok(call->command), queue);
    }
    return 0;
}
