// Per-user base directories (freedesktop Base Directory rules as this shell
// applies them): a variable counts only when it holds an absolute path.
// Also the user directories (Music, Downloads, ...) named in the
// xdg-user-dirs file, user-dirs.dirs in the configuration directory.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// $XDG_CACHE_HOME when absolute, else $HOME/.cache.
std::optional<std::string> userCacheDirectory(const EnvLookup& env = processEnvironment());
// $XDG_RUNTIME_DIR when absolute; none otherwise, there is no fallback.
std::optional<std::string> userRuntimeDirectory(const EnvLookup& env = processEnvironment());
// The absolute entries of $XDG_DATA_DIRS, else /usr/local/share and /usr/share.
std::vector<std::string> systemDataDirectories(const EnvLookup& env = processEnvironment());
// $TMPDIR when absolute, else /tmp.
std::string temporaryDirectory(const EnvLookup& env = processEnvironment());

// The user directories of xdg-user-dirs, by the NAME of their XDG_NAME_DIR line.
enum class UserDirectory { Desktop, Documents, Download, Music, Pictures, PublicShare, Templates, Videos };

// The directory the user-dirs file gives (a "$HOME/..." or an absolute
// path); none when the file or its line is missing, except for the desktop,
// which is then $HOME/Desktop as the convention says.
std::optional<std::string> userDirectory(UserDirectory which, const EnvLookup& env = processEnvironment());

// The value of an XDG_<name>_DIR line in user-dirs file text, with $HOME
// expanded; the last such line counts. None when there is none or its value
// has another form.
std::optional<std::string> userDirectoryFromFile(std::string_view fileText, std::string_view name,
                                                 std::string_view home);

std::string joinPath(std::string_view base, std::string_view name);

}  // namespace kivo
