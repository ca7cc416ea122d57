// A page call as the transport hands one to a service: a command with its
// body, nothing else. What the argument readers are tested on.
//
//   auto value = arg<std::string>(callWithBody(nlohmann::json{{"value", "x"}}), "value");
#pragma once

#include <utility>

#include "core/invocation.h"

namespace kivo {

inline Invocation callWithBody(InvokeBody body) {
    Invocation invocation;
    invocation.command = "set_title";
    invocation.body = std::move(body);
    return invocation;
}

}  // namespace kivo
