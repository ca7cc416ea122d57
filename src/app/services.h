// The services the shell registers, in their fixed order.
#pragma once

#include "app/service_list.h"

namespace kivo {

// The eight integration services, from "single-instance" to "process".
void registerIntegrationServices(ServiceList& services);

// The bridge's own services, appended once the event loop exists.
void appendBridgeServices(ServiceList& services);

}  // namespace kivo
