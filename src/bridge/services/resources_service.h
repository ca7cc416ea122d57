// The "resources" service: the page releases what the shell made for it.
#pragma once

#include "core/service.h"

namespace kivo {

class ResourcesService : public Service {
public:
    ResourcesService();
};

}  // namespace kivo
