// Menus and menu items the page builds, as plain data: what each item shows,
// what it holds, and the page channel its clicks go to. The "menu" service
// keeps them in the calling web view's resource table; a presenter turns them
// into GTK menus (bridge/services/menu_gtk.h). Main thread, like everything the menu
// service does, so the nodes need no lock.
//
//   auto node = buildMenuNode(MenuKind::MenuItem, {{"text", "Open"}}, context);
//   if (!node) return call.resolver->reject(node.error());
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/services/icon_argument.h"
#include "common/result.h"
#include "core/channel.h"
#include "core/resources.h"

namespace kivo {

enum class MenuKind { Menu, MenuItem, Predefined, Submenu, Check, Icon };

std::string_view menuKindName(MenuKind kind);
// One of the six names; the decoder's "unknown variant" text otherwise.
Result<MenuKind> decodeMenuKind(const nlohmann::json& value);

// The predefined items. Those that only another system's menu bar has (Hide,
// HideOthers, ShowAll, Services, BringAllToFront) are kept but not shown.
enum class PredefinedItem {
    Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen,
    Hide, HideOthers, ShowAll, CloseWindow, Quit, About, Services, BringAllToFront
};

// The "About" item's dialog contents; empty texts are left out of the dialog.
struct AboutInfo {
    std::string name, version, shortVersion, comments, copyright, license, website, websiteLabel, credits;
    std::vector<std::string> authors;
    std::optional<IconImage> icon;
};

class MenuNode : public Resource {
public:
    MenuKind kind = MenuKind::MenuItem;
    std::string id;  // the text id the page knows the item by
    std::string text;
    bool enabled = true;
    bool checked = false;      // Check
    std::string accelerator;   // GTK accelerator text; empty for none
    std::optional<IconImage> icon;          // Icon
    std::optional<std::string> nativeIcon;  // Icon: a named system icon, which Linux has none of
    PredefinedItem predefined = PredefinedItem::Separator;
    AboutInfo about;
    std::vector<std::shared_ptr<MenuNode>> items;  // Menu, Submenu; changed only through the functions below
    // The menus and submenus holding this node, once for each place it has
    // in them: what to measure again when it grows.
    std::vector<std::weak_ptr<MenuNode>> holders;
    std::optional<PageChannel> handler;            // where its clicks go
    std::uint32_t rid = 0;  // its id in the resource table it was made in

    bool holdsItems() const { return kind == MenuKind::Menu || kind == MenuKind::Submenu; }
    // Predefined items that have no counterpart here are not shown.
    bool shown() const;
};

// How far a page may make one menu grow. A submenu may sit in several places
// (the page names an existing one by its id), and GTK makes widgets for every
// place, so a menu is measured unfolded: a submenu that holds the one below it
// twice, sixteen levels down, is 65536 items, and building those froze the
// window for seconds. A large application's menu bar has a few hundred items
// and four levels, so the caps leave room for any real menu and keep every
// build of one to milliseconds. They also bound the nodes one call makes,
// since each new node is one place in the menu it is made for.
inline constexpr std::size_t kMaxMenuItems = 4096;  // places in one menu, unfolded
inline constexpr std::size_t kMaxMenuDepth = 16;    // nested lists of items, the menu's own included
// The details of the argument errors for a menu past a cap.
std::string menuTooLargeText();
std::string menuTooDeepText();
// Whether `error` is one of those two details.
bool isMenuCapError(const std::string& error);

// A menu unfolded: its places (itself included) and the levels of item lists
// in it (0 for an item that holds none). Counts stop just past the caps.
struct MenuExtent {
    std::size_t items = 0;
    std::size_t depth = 0;
};
MenuExtent measureMenu(const MenuNode& node);

// Puts `added` into `container` at `position` (at most its item count),
// unless an item is a menu ("Unexpected menu kind"), a submenu would end up
// inside itself, or the container or any menu holding it would pass a cap.
// Nothing changes on failure.
Status insertMenuItems(const std::shared_ptr<MenuNode>& container, std::size_t position,
                       const std::vector<std::shared_ptr<MenuNode>>& added);
// Takes the item at `position` (below the item count) out of `container`.
std::shared_ptr<MenuNode> removeMenuItemAt(MenuNode& container, std::size_t position);

// A new text id for an item the page gave none.
std::string newMenuId();

// The built-in text of a predefined item, e.g. "Select All".
std::string predefinedText(PredefinedItem item, const std::string& productName);

// What building a node needs: the table new nodes are added to (and where
// resource ids in the payload are looked up), the page channel for their
// clicks, and the product name for the default texts.
struct MenuBuildContext {
    ResourceTable& table;
    std::optional<PageChannel> handler;
    std::string productName;
};

// A node of `kind` from its payload, its nested items built or looked up in
// turn; every new node is added to the table. Errors are the page's texts
// (without the argument-error frame). The unfolded size is counted as the
// nodes are made, so a payload past a cap fails as soon as it gets there, and
// the nodes made for it leave the table again.
Result<std::shared_ptr<MenuNode>> buildMenuNode(MenuKind kind, const nlohmann::json& options,
                                                const MenuBuildContext& context);

// One element of an `items` list: a reference to an existing item, written
// [rid, kind] or [rid, id, kind], or the payload of a new one (its kind read
// from its members).
Result<std::shared_ptr<MenuNode>> itemFromArgument(const nlohmann::json& value, const MenuBuildContext& context);

// Builds every element of an `items` list and puts them into `container` at
// `position`, counted together with what the container and the menus
// holding it have already; the checks and texts of insertMenuItems. Nothing
// changes on failure, and the nodes made for the list leave the table.
Status insertItemsFromArgument(const nlohmann::json& list, const std::shared_ptr<MenuNode>& container,
                               std::size_t position, const MenuBuildContext& context);

// The node under `rid` when the page names it with `kind`: the invalid-resource
// text when the id names no menu object; "Not a Menu", "Not a Submenu" or
// "Unexpected menu kind" when the object is of another kind.
Result<std::shared_ptr<MenuNode>> lookupMenuNode(const ResourceTable& table, std::uint32_t rid, MenuKind kind);

// The page's reference to a node: [rid, id, kind]. A node whose id was closed
// is put back into the table under a new id.
nlohmann::json menuReference(const std::shared_ptr<MenuNode>& node, ResourceTable& table);

// The menu create_default answers: the application, edit and window menus.
std::shared_ptr<MenuNode> defaultMenu(const MenuBuildContext& context);

// Depth-first search through the items and their submenus.
std::shared_ptr<MenuNode> findMenuItem(const MenuNode& menu, std::string_view id);

}  // namespace kivo
