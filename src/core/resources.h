// Objects the shell created on a page's behalf (images, menus and their
// items, tray icons, pending updates, downloaded packages), held per web view
// under u32 ids the page uses to name them.
//
// A kind is a class derived from Resource; adding one is declaring it:
//   struct ImageResource : Resource { ... };
//   const std::uint32_t rid = table.add(std::make_shared<ImageResource>(...));
//   auto image = table.get<ImageResource>(rid);   // kind checked
//   if (!image) return call.resolver->reject(image.error());
//
// Safe from any thread. An object lives while the table or a command holds
// it; a kind whose object owns GTK objects must hand their release to the
// main thread itself, since a worker may drop the last reference.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/result.h"

namespace kivo {

class Resource {
public:
    virtual ~Resource() = default;
};

// "The resource id <rid> is invalid."
std::string invalidResourceText(std::uint32_t rid);

class ResourceTable {
public:
    // Stores `object` under a new id, unique within this table.
    std::uint32_t add(std::shared_ptr<Resource> object);

    // The object under `rid` when it is a T; the invalid-resource text for
    // an unknown id and for an object of another kind alike.
    template <class T>
    Result<std::shared_ptr<T>> get(std::uint32_t rid) const {
        auto typed = std::dynamic_pointer_cast<T>(find(rid));
        if (!typed) return makeError(invalidResourceText(rid));
        return typed;
    }

    // Removes the object; the invalid-resource text when there is none.
    Status close(std::uint32_t rid);

    // Removes everything (the web view is going away).
    void clear();

    std::size_t size() const;

private:
    std::shared_ptr<Resource> find(std::uint32_t rid) const;

    mutable std::mutex mutex_;
    std::uint32_t next_ = 1;
    std::map<std::uint32_t, std::shared_ptr<Resource>> objects_;
};

}  // namespace kivo
