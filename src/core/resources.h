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
// Commands reach the caller's table through callerResources and
// resourceArg below, never through Host::resources directly, so that every
// command gives the page the same texts:
//   auto image = resourceArg<ImageResource>(host(), call, "rid");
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
#include <string_view>

#include "common/result.h"
#include "core/arguments.h"
#include "core/host.h"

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

// "webview not found": the text a page gets for a web view that is not
// there. A call's table is missing only when its web view went away while
// the call ran (the table goes with it).
inline constexpr char kWebviewNotFound[] = "webview not found";

// The calling web view's table, or kWebviewNotFound: for commands that add
// to it, which name no id.
Result<std::shared_ptr<ResourceTable>> callerResources(const Host& host, const Invocation& call);

// The caller's table for a command that names `rid`. An id that is not in
// the calling web view's table is invalid, whether it names nothing, an
// object of another kind, or the table itself is gone: the invalid-resource
// text in every case.
inline Result<std::shared_ptr<ResourceTable>> callerResourcesFor(const Host& host, const Invocation& call,
                                                                 std::uint32_t rid) {
    auto table = callerResources(host, call);
    if (!table) return makeError(invalidResourceText(rid));
    return table;
}

// The T under `rid` in the caller's table, or the invalid-resource text.
template <class T>
Result<std::shared_ptr<T>> lookUpResource(const Host& host, const Invocation& call, std::uint32_t rid) {
    auto table = callerResourcesFor(host, call, rid);
    if (!table) return std::move(table).takeError();
    return (*table)->get<T>(rid);
}

// The same for the id in the call's argument `key`, whose decoding errors
// come first.
template <class T>
Result<std::shared_ptr<T>> resourceArg(const Host& host, const Invocation& call, std::string_view key) {
    auto rid = arg<std::uint32_t>(call, key);
    if (!rid) return std::move(rid).takeError();
    return lookUpResource<T>(host, call, *rid);
}

}  // namespace kivo
