// Ending and restarting the application on the page's request.
#pragma once

#include "core/service.h"

namespace kivo {

class ProcessService : public Service {
public:
    ProcessService();
};

}  // namespace kivo
