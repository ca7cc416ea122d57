#include "integration/single_instance.h"

namespace kivo {

SingleInstanceGuard::SingleInstanceGuard(SecondLaunchHandler handler)
    : Service("single-instance"), handler_(std::move(handler)) {}

}  // namespace kivo
