// Scope values: the allow and deny lists a service may consult to narrow what
// a granted command does (which URLs the link opener may open, say). They are
// data of the build's permission table; a call carries the ids of the
// command scopes its grants name, and the service reads them together with
// the global scope registered under its own name.
//
//   auto lists = scopeOf(call, "opener");                  // command scopes, then global
//   auto allow = deserializeScopeValues<Entry>(lists->allow);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kivo {

struct ScopeLists {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

// Where scope values live (the permission table). Constant after start-up,
// so any thread may read it.
class ScopeSource {
public:
    virtual ~ScopeSource() = default;
    // "missing command scope for key <id>" when the id names no scope.
    virtual Result<ScopeLists> commandScope(std::uint64_t scopeId) const = 0;
    // Empty lists for a service without a global scope.
    virtual ScopeLists globalScope(std::string_view service) const = 0;
};

// Reads scope values as a service's scope type; a value that does not fit
// fails with "error deserializing scope: " + the reader's message.
template <class T>
Result<std::vector<T>> deserializeScopeValues(const std::vector<nlohmann::json>& values) {
    std::vector<T> out;
    try {
        for (const auto& value : values) out.push_back(value.get<T>());
    } catch (const nlohmann::json::exception& e) {
        return makeError(std::string("error deserializing scope: ") + e.what());
    }
    return out;
}

}  // namespace kivo
