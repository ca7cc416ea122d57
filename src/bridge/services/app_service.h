// The "app" service: facts about the application the page may read.
#pragma once

#include "core/service.h"

namespace kivo {

class AppService : public Service {
public:
    AppService();
};

}  // namespace kivo
