/*
 * Works out per-user and system directories from an environment lookup, with the password database
 * and the user-dirs.dirs file as further sources. The data, config and cache lookups go through
 * one helper that falls back to a path under the home directory, and the lookup for Music, Desktop
 * and the like combines the home directory, the config directory and the file's text. Nothing is
 * cached, so each call reads its sources again. Paths are built as strings only: no directory is
 * created or checked for existence.
 */
#include "common/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace kivo {

EnvLookup processEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // The name is copied into a std::string because getenv needs a terminating null, which a
        // string_view does not promise.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        // Copied at once, since a later change to the environment may overwrite getenv's storage.
        // A variable set to nothing gives "", not nullopt.
        return std::string(value);
    };
}

std::optional<std::string> homeDirectory(const EnvLookup& env) {
    if (auto home = env("HOME"); home && !home->empty()) return home;
    // The strings in `entry` point into this buffer, so the path is copied out before it goes
    // away.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry, leaving `found` null, so both are
    // tested. An error, such as a buffer too small for the entry, ends in nullopt.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

namespace {

// With XDG_DATA_HOME=data and HOME=/home/u, the relative value is passed over and the result is
// /home/u/.local/share. The home directory is looked up only when the variable does not decide.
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

std::optional<std::string> userCacheDirectory(const EnvLookup& env) {
    return baseDirectory(env, "XDG_CACHE_HOME", ".cache");
}

std::optional<std::string> userRuntimeDirectory(const EnvLookup& env) {
    if (auto value = env("XDG_RUNTIME_DIR"); value && value->starts_with('/')) return value;
    return std::nullopt;
}

std::vector<std::string> systemDataDirectories(const EnvLookup& env) {
    std::vector<std::string> directories;
    if (auto value = env("XDG_DATA_DIRS")) {
        std::istringstream entries(*value);
        // Empty and relative entries drop out: "/opt/share::lib:/srv/share" gives /opt/share and
        // /srv/share, in that order of preference.
        for (std::string entry; std::getline(entries, entry, ':');)
            if (entry.starts_with('/')) directories.push_back(entry);
    }
    // Also covers a variable that is set but holds no absolute entry.
    if (directories.empty()) directories = {"/usr/local/share", "/usr/share"};
    return directories;
}

std::string temporaryDirectory(const EnvLookup& env) {
    if (auto value = env("TMPDIR"); value && value->starts_with('/')) return *value;
    return "/tmp";
}

namespace {

std::string_view userDirectoryName(UserDirectory which) {
    switch (which) {
        case UserDirectory::Desktop: return "DESKTOP";
        case UserDirectory::Documents: return "DOCUMENTS";
        case UserDirectory::Download: return "DOWNLOAD";
        case UserDirectory::Music: return "MUSIC";
        case UserDirectory::Pictures: return "PICTURES";
        case UserDirectory::PublicShare: return "PUBLICSHARE";
        case UserDirectory::Templates: return "TEMPLATES";
        case UserDirectory::Videos: return "VIDEOS";
    }
    // Reached only by a value that is none of the enumerators.
    return {};
}

// Blank text gives an empty view, so the callers' starts_with tests then fail.
std::string_view skipBlanks(std::string_view text) {
    const auto start = text.find_first_not_of(" \t");
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// The quoted value of one `XDG_<name>_DIR="..."` line, backslash escapes
// taken literally; none for any other line.
std::optional<std::string> quotedValue(std::string_view line, std::string_view key) {
    line = skipBlanks(line);
    if (!line.starts_with(key)) return std::nullopt;
    line = skipBlanks(line.substr(key.size()));
    // Requiring '=' here makes the key match whole: XDG_MUSIC_DIRS does not pass for
    // XDG_MUSIC_DIR.
    if (!line.starts_with('=')) return std::nullopt;
    line = skipBlanks(line.substr(1));
    if (!line.starts_with('"')) return std::nullopt;
    std::string value;
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '"') return value;
        // Steps over the backslash so that the next character is added without being tested as the
        // closing quote: "a\"b" yields a"b.
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
    }
    return std::nullopt;  // no closing quote
}

}  // namespace

std::optional<std::string> userDirectoryFromFile(std::string_view fileText, std::string_view name,
                                                 std::string_view home) {
    const std::string key = "XDG_" + std::string(name) + "_DIR";
    std::optional<std::string> found;
    std::istringstream lines{std::string(fileText)};
    for (std::string line; std::getline(lines, line);) {
        auto value = quotedValue(line, key);
        if (!value) continue;
        constexpr std::string_view kHome = "$HOME";
        // $HOME must be the whole value or be followed by '/': with home /home/u, "$HOME/Music"
        // becomes /home/u/Music, while "$HOMES/Music" is ignored. An ignored value leaves an
        // earlier match in `found`.
        if (value->starts_with(kHome) && (value->size() == kHome.size() || (*value)[kHome.size()] == '/'))
            found = std::string(home) + value->substr(kHome.size());
        else if (value->starts_with('/'))
            found = std::move(value);
    }
    return found;
}

std::optional<std::string> userDirectory(UserDirectory which, const EnvLookup& env) {
    const auto home = homeDirectory(env);
    if (!home) return std::nullopt;
    if (const auto config = userConfigDirectory(env)) {
        // A file that cannot be opened is treated like one without the wanted line.
        std::ifstream file(joinPath(*config, "user-dirs.dirs"));
        if (file) {
            std::ostringstream text;
            text << file.rdbuf();
            if (auto found = userDirectoryFromFile(text.str(), userDirectoryName(which), *home)) return found;
        }
    }
    if (which == UserDirectory::Desktop) return joinPath(*home, "Desktop");
    return std::nullopt;
}

// Adds a slash only where `base` is non-empty and lacks one: "/" and "a" give "/a", and an empty
// base gives `name` alone. A slash that starts `name` is kept.
std::string joinPath(std::string_view base, std::string_view name) {
    std::string joined(base);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

}  // namespace kivo
