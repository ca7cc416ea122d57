/*
 * Normalising splits the path at each "/", resolves the dots against a list of kept segments and
 * rebuilds the text. Joining and resolving only glue their parts together and leave the cleaning
 * to that one pass. Parent, base name and extension cut pieces out of the path as written instead,
 * so "a/../b" has the parent "a/..". The latter two share one notion of the last segment, in which
 * trailing slashes don't count.
 */
#include "common/path_text.h"

#include <ranges>

namespace kivo {

namespace {

// The text of the last segment, trailing "/"s ignored; empty when there is none.
std::string_view lastSegment(std::string_view path) {
    const auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return {};
    const std::string_view trimmed = path.substr(0, end + 1);
    const auto slash = trimmed.rfind('/');
    return slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
}

// The last segment when it names an entry: "." and ".." only point at one.
std::optional<std::string_view> lastName(std::string_view path) {
    const std::string_view segment = lastSegment(path);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    return segment;
}

}  // namespace

std::string normalizePath(std::string_view path) {
    const bool absolute = isAbsolutePath(path);
    // These views point into the caller's text, which outlives them here.
    std::vector<std::string_view> kept;
    for (const auto part : path | std::views::split('/')) {
        const std::string_view segment(part.begin(), part.end());
        // Doubled, leading and trailing slashes show up as empty segments and vanish with the ".".
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // A kept ".." can't be cancelled by another one. "a/../../b" drops "a", keeps the
            // second ".." and gives "../b".
            if (!kept.empty() && kept.back() != "..")
                kept.pop_back();
            else if (!absolute)
                kept.push_back(segment);
            continue;
        }
        kept.push_back(segment);
    }
    std::string normal = absolute ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) normal += '/';
        normal += kept[i];
    }
    if (normal.empty()) normal.push_back('.');
    // The slash is lost in the split and put back here; "a/../" becomes "./", while "/" doesn't
    // get a second one.
    if (path.ends_with('/') && !normal.ends_with('/')) normal += '/';
    return normal;
}

std::string joinPaths(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        // An absolute part after the first only adds a doubled slash, which normalising removes.
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return normalizePath(joined);
}

std::string resolvePaths(std::string_view currentDirectory, const std::vector<std::string>& parts) {
    std::string built(currentDirectory);
    for (const auto& part : parts) {
        if (part.empty()) continue;
        // From "/home", the parts "a", "/b", "c" build "/home/a", then "/b", then "/b/c".
        if (isAbsolutePath(part))
            built = part;
        else
            (built += '/') += part;
    }
    return normalizePath(built);
}

bool isAbsolutePath(std::string_view path) { return path.starts_with('/'); }

bool isPlainRelativePath(std::string_view path) {
    if (path.empty() || isAbsolutePath(path)) return false;
    for (const auto part : path | std::views::split('/')) {
        const std::string_view segment(part.begin(), part.end());
        if (segment.empty() || segment == "." || segment == "..") return false;
    }
    return true;
}

std::optional<std::string> pathParent(std::string_view path) {
    const auto end = path.find_last_not_of('/');
    if (end == std::string_view::npos) return std::nullopt;
    // For "/a//b/", end is at "b", slash at the one just before it, and parentEnd skips back over
    // both slashes to "a", giving "/a".
    const auto slash = path.rfind('/', end);
    if (slash == std::string_view::npos) return ".";
    const auto parentEnd = path.find_last_not_of('/', slash);
    if (parentEnd == std::string_view::npos) return "/";
    return std::string(path.substr(0, parentEnd + 1));
}

std::optional<std::string> pathBaseName(std::string_view path, std::string_view ext) {
    auto name = lastName(path);
    if (!name) return std::nullopt;
    // The strict size comparison keeps a file named just ".pdf" from losing its whole name.
    if (!ext.empty() && name->size() > ext.size() && name->ends_with(ext)) name->remove_suffix(ext.size());
    return std::string(*name);
}

std::optional<std::string> pathExtension(std::string_view path) {
    const auto name = lastName(path);
    if (!name) return std::nullopt;
    const auto dot = name->rfind('.');
    // A final dot still counts: "a." has an empty extension, not none.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name->substr(dot + 1));
}

}  // namespace kivo
