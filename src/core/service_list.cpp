/*
 * Lookups and snapshots return shared pointers, so a service replaced by a later add stays valid
 * for its holders.
 */
#include "core/service_list.h"

#include <algorithm>

namespace kivo {

void ServiceList::add(std::shared_ptr<Service> service) {
    std::lock_guard lock(mutex_);
    // Runs before the append, or the new entry would match too.
    std::erase_if(services_, [&](const auto& s) { return s->name() == service->name(); });
    services_.push_back(std::move(service));
}

std::shared_ptr<Service> ServiceList::find(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(services_.begin(), services_.end(), [&](const auto& s) { return s->name() == name; });
    return it == services_.end() ? nullptr : *it;
}

std::vector<std::shared_ptr<Service>> ServiceList::snapshot() const {
    std::lock_guard lock(mutex_);
    return services_;
}

void ServiceList::forEachLocked(const std::function<void(Service&)>& visit) {
    std::lock_guard lock(mutex_);
    // `visit` must not call add: the recursive lock admits it, but changing the vector invalidates
    // this loop.
    for (auto& service : services_) visit(*service);
}

}  // namespace kivo
