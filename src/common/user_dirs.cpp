#include "common/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kivo {

EnvLookup processEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

std::optional<std::string> homeDirectory(const EnvLookup& env) {
    if (auto home = env("HOME"); home && !home->empty()) return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

namespace {

std::optional<std::string> baseDirectory(const EnvLookup& env, std::string_view variable, std::string_view fallback) {
    if (auto value = env(variable); value && value->starts_with('/')) return value;
    auto home = homeDirectory(env);
    if (!home) return std::nullopt;
    return joinPath(*home, fallback);
}

}  // namespace

std::optional<std::string> userDataDirectory(const EnvLookup& env) {
    return baseDirectory(env, "XDG_DATA_HOME", ".local/share");
}

std::optional<std::string> userConfigDirectory(const EnvLookup& env) {
    return baseDirectory(env, "XDG_CONFIG_HOME", ".config");
}

std::string joinPath(std::string_view base, std::string_view name) {
    std::string joined(base);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

}  // namespace kivo
