// Per-user base directories (freedesktop Base Directory rules as this shell
// applies them): a variable counts only when it holds an absolute path.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

// Reads an environment variable; the default reads the process environment.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup processEnvironment();

// $HOME when set and non-empty, else the password database's entry.
std::optional<std::string> homeDirectory(const EnvLookup& env = processEnvironment());
// $XDG_DATA_HOME when absolute, else $HOME/.local/share.
std::optional<std::string> userDataDirectory(const EnvLookup& env = processEnvironment());
// $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::optional<std::string> userConfigDirectory(const EnvLookup& env = processEnvironment());

std::string joinPath(std::string_view base, std::string_view name);

}  // namespace kivo
