// One bridge call as a service's command handler sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kivo {

using Bytes = std::vector<std::uint8_t>;

// The request body: a JSON value, or raw bytes when the page sent binary data.
using InvokeBody = std::variant<nlohmann::json, Bytes>;

// Answers one call exactly once, from any thread.
class Resolver {
public:
    virtual ~Resolver() = default;
    virtual void resolve(nlohmann::json value) = 0;
    virtual void resolveBytes(Bytes bytes) = 0;
    virtual void reject(nlohmann::json error) = 0;
};

struct Invocation {
    std::string command;  // short name, e.g. "set_title"
    InvokeBody body;
    std::string webviewLabel;
    std::string windowLabel;
    std::map<std::string, std::string> headers;
    std::shared_ptr<Resolver> resolver;
};

using CommandHandler = std::function<void(Invocation&)>;

}  // namespace kivo
