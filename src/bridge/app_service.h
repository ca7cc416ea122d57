// The "app" service: facts about the application the page may read.
#pragma once

#include "app/service.h"

namespace kivo {

class AppService : public Service {
public:
    AppService();
    Status start(ShellApp& app, const nlohmann::json& section) override;

private:
    ShellApp* app_ = nullptr;
};

}  // namespace kivo
