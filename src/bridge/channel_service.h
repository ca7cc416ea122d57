// The channel-fetch service "__LUMEN_CHANNEL__": its one command, fetch,
// hands the page a large channel message waiting in its web view's queue.
// It is answered without a permission grant.
#pragma once

#include "app/service.h"

namespace kivo {

class ChannelFetchService : public Service {
public:
    ChannelFetchService();
    Status start(ShellApp& app, const nlohmann::json& section) override;

private:
    ShellApp* app_ = nullptr;
};

}  // namespace kivo
