#include "core/resources.h"

namespace kivo {

std::string invalidResourceText(std::uint32_t rid) {
    return "The resource id " + std::to_string(rid) + " is invalid.";
}

Result<std::shared_ptr<ResourceTable>> callerResources(const Host& host, const Invocation& call) {
    auto table = host.resources(call.webviewLabel);
    if (!table) return makeError(kWebviewNotFound);
    return table;
}

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> object) {
    std::lock_guard lock(mutex_);
    // Ids count up and skip 0 and any id still in use once the counter wraps,
    // so an id the page still holds never names a newer object.
    while (next_ == 0 || objects_.count(next_)) ++next_;
    const std::uint32_t rid = next_++;
    objects_.emplace(rid, std::move(object));
    return rid;
}

Status ResourceTable::close(std::uint32_t rid) {
    std::shared_ptr<Resource> released;
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(rid);
        if (it == objects_.end()) return makeError(invalidResourceText(rid));
        released = std::move(it->second);
        objects_.erase(it);
    }
    // The object's destructor runs here, without the table locked: it may
    // reach back into the shell.
    return {};
}

void ResourceTable::clear() {
    std::map<std::uint32_t, std::shared_ptr<Resource>> released;
    {
        std::lock_guard lock(mutex_);
        released.swap(objects_);
    }
}

std::size_t ResourceTable::size() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

std::shared_ptr<Resource> ResourceTable::find(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(rid);
    return it == objects_.end() ? nullptr : it->second;
}

}  // namespace kivo
