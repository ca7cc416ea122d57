// The channel-fetch service "__LUMEN_CHANNEL__": its one command, fetch,
// hands the page a large channel message waiting in its web view's queue.
// It is answered without a permission grant.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/service.h"

namespace kivo {

class ChannelDataQueue;

class ChannelFetchService : public Service {
public:
    // The queue of a web view by label (PageBridge::channelQueue).
    using QueueLookup = std::function<std::shared_ptr<ChannelDataQueue>(const std::string& webviewLabel)>;
    explicit ChannelFetchService(QueueLookup queues);

private:
    QueueLookup queues_;
};

}  // namespace kivo
