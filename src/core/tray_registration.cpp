/*
 * Compares object paths and watcher entries as plain strings, then reduces the answers to one yes
 * or no. The path built from an indicator id serves as the itemPath of both string checks, whose
 * results reach the final rule through TrayItemFacts.
 */
#include "core/tray_registration.h"

#include <algorithm>

namespace kivo {

namespace {

constexpr std::string_view kItemRoot = "/org/ayatana/NotificationItem/";
constexpr std::string_view kMenuLeaf = "/Menu";
// Where an item registered by bus name alone lives.
constexpr std::string_view kDefaultItemPath = "/StatusNotifierItem";

bool isPathCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::string indicatorItemPath(std::string_view indicatorId) {
    std::string path(kItemRoot);
    // Works byte by byte, so a two-byte UTF-8 letter becomes two underscores.
    for (unsigned char c : indicatorId) path += isPathCharacter(c) ? static_cast<char>(c) : '_';
    return path;
}

bool menuBelongsToItem(std::string_view menuPath, std::string_view itemPath) {
    // The exact length leaves no room between prefix and leaf: a 10-character item path needs a
    // 15-character menu path.
    return !itemPath.empty() && menuPath.size() == itemPath.size() + kMenuLeaf.size() &&
           menuPath.starts_with(itemPath) && menuPath.ends_with(kMenuLeaf);
}

bool watcherListsItem(const std::vector<std::string>& entries, std::string_view uniqueName,
                      std::string_view itemPath) {
    if (uniqueName.empty() || itemPath.empty()) return false;
    return std::any_of(entries.begin(), entries.end(), [&](std::string_view entry) {
        if (entry == uniqueName) return itemPath == kDefaultItemPath;
        // The length test keeps the subtraction below from wrapping.
        if (entry.size() < uniqueName.size() + itemPath.size() || !entry.starts_with(uniqueName) ||
            !entry.ends_with(itemPath))
            return false;
        // GNOME Shell's AppIndicator extension puts an "@" between the two.
        const std::size_t between = entry.size() - uniqueName.size() - itemPath.size();
        // For the name ":1.5", an entry of ":1.50" leaves "0" in between and is refused.
        return between == 0 || (between == 1 && entry[uniqueName.size()] == '@');
    });
}

bool needsRegistering(const TrayItemFacts& facts) {
    return facts.shown && facts.itemPathConfirmed && facts.watcherPresent && !facts.listedByWatcher &&
           !facts.libraryConnected;
}

}  // namespace kivo
