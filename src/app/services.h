// The one list of the services the shell registers, in their fixed order.
#pragma once

#include <future>
#include <string>

#include "core/service_list.h"

namespace kivo {

class ShellApp;

// Registers every service of the list into `services`, in list order.
// `osVersion` is the operating-system version lookup, started earlier so
// that it runs while the rest starts up.
void registerServices(ServiceList& services, ShellApp& app, std::shared_future<std::string> osVersion);

}  // namespace kivo
