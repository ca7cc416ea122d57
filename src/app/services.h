// The one list of the services the shell registers, in their fixed order.
#pragma once

#include "core/service_list.h"

namespace kivo {

class ShellApp;

// Registers every service of the list into `services`, in list order.
void registerServices(ServiceList& services, ShellApp& app);

}  // namespace kivo
