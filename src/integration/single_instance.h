// One running instance per desktop session, guarded by a well-known name on
// the session bus.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/service.h"

namespace kivo {

// Runs in the first instance when a later launch hands over its command line.
using SecondLaunchHandler = std::function<void(ShellApp&, const std::vector<std::string>& argv, const std::string& cwd)>;

class SingleInstanceGuard : public Service {
public:
    explicit SingleInstanceGuard(SecondLaunchHandler handler);

private:
    SecondLaunchHandler handler_;
};

}  // namespace kivo
