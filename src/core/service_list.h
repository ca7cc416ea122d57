// The ordered list of registered services. Registering a name again removes
// the earlier entry and appends the new one, so names stay unique and the
// list keeps registration order; every pass over services walks this order.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/service.h"

namespace kivo {

class ServiceList {
public:
    void add(std::shared_ptr<Service> service);

    std::shared_ptr<Service> find(std::string_view name) const;

    template <class T>
    std::shared_ptr<T> find(std::string_view name) const {
        return std::dynamic_pointer_cast<T>(find(name));
    }

    // A copy of the list, for passes that call into services without the lock.
    std::vector<std::shared_ptr<Service>> snapshot() const;

    // Calls `visit` for each service in order while holding the list lock
    // (start-up hooks run this way). The lock is recursive, so a hook may
    // still look other services up.
    void forEachLocked(const std::function<void(Service&)>& visit);

private:
    mutable std::recursive_mutex mutex_;
    std::vector<std::shared_ptr<Service>> services_;
};

}  // namespace kivo
