/*
 * Turns JSON payloads into trees of shared menu nodes, and edits, measures and searches those
 * trees. A payload enters buildNode, whose item list is read through buildItem, which either
 * builds a nested node or looks up an existing one in the resource table. One MenuBuild
 * accompanies the whole call, counting places against the caps and remembering new nodes so that a
 * failure can withdraw them. Item lists and holder lists mirror each other, and the holder lists
 * lead from a changed menu up to the menus that must be measured again.
 */
#include "bridge/services/menu_model.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "bridge/services/accelerator.h"
#include "core/arguments.h"

namespace kivo {

namespace {

using nlohmann::json;

// These spellings serve both directions, decodeMenuKind and menuKindName, so a kind added to the
// enum needs a row here and a larger array size.
constexpr std::array<std::pair<MenuKind, std::string_view>, 6> kKindNames{{
    {MenuKind::Menu, "Menu"},
    {MenuKind::MenuItem, "MenuItem"},
    {MenuKind::Predefined, "Predefined"},
    {MenuKind::Submenu, "Submenu"},
    {MenuKind::Check, "Check"},
    {MenuKind::Icon, "Icon"},
}};

struct PredefinedName {
    PredefinedItem item;
    std::string_view name;
    std::string_view text;
};
// decodePredefined compares the page's text with `name` exactly, capitals included, while `text`
// is the label shown when the payload gives none. The two may differ, as in "SelectAll" and
// "Select All".
constexpr std::array<PredefinedName, 18> kPredefined{{
    {PredefinedItem::Separator, "Separator", ""},
    {PredefinedItem::Copy, "Copy", "Copy"},
    {PredefinedItem::Cut, "Cut", "Cut"},
    {PredefinedItem::Paste, "Paste", "Paste"},
    {PredefinedItem::SelectAll, "SelectAll", "Select All"},
    {PredefinedItem::Undo, "Undo", "Undo"},
    {PredefinedItem::Redo, "Redo", "Redo"},
    {PredefinedItem::Minimize, "Minimize", "Minimize"},
    {PredefinedItem::Maximize, "Maximize", "Maximize"},
    {PredefinedItem::Fullscreen, "Fullscreen", "Toggle Full Screen"},
    {PredefinedItem::Hide, "Hide", "Hide"},
    {PredefinedItem::HideOthers, "HideOthers", "Hide Others"},
    {PredefinedItem::ShowAll, "ShowAll", "Show All"},
    {PredefinedItem::CloseWindow, "CloseWindow", "Close Window"},
    {PredefinedItem::Quit, "Quit", "Quit"},
    {PredefinedItem::About, "About", "About"},
    {PredefinedItem::Services, "Services", "Services"},
    {PredefinedItem::BringAllToFront, "BringAllToFront", "Bring All to Front"},
}};

// The member of a payload object that a field holds; absent or null leaves
// `out` alone.
Result<std::optional<std::string>> decodeMember(const json& object, const char* key, const std::string&) {
    // The unnamed last parameter only selects the overload by the type of the field; its value is
    // not read.
    return optionalField<std::string>(object, key, decodeText);
}
Result<std::optional<bool>> decodeMember(const json& object, const char* key, bool) {
    return optionalField<bool>(object, key, decodeFlag);
}
Result<std::optional<std::vector<std::string>>> decodeMember(const json& object, const char* key,
                                                             const std::vector<std::string>&) {
    return optionalField<std::vector<std::string>>(object, key, decodeTextList);
}

// Reads one member into a field whose current value is its default. The type of `out` picks the
// decodeMember overload, so a new field type needs an overload of its own. A missing `enabled`,
// for instance, leaves the node's `true` in place.
template <class T>
Status readMember(const json& object, const char* key, T& out) {
    auto value = decodeMember(object, key, out);
    // There are two layers here: the Result says whether the member had the right type, and the
    // optional inside it says whether there was a value to store.
    if (!value) return std::move(value).takeError();
    if (*value) out = std::move(**value);
    return {};
}

// Accepts either a bare name such as "Copy" or an object with one member whose key is the name,
// such as {"About": {"version": "2"}}. The details of an About item are written straight into
// `about`, so after a failure it may be partly filled and the caller has to discard the node.
Result<PredefinedItem> decodePredefined(const json& value, AboutInfo& about, const MenuBuildContext& context) {
    std::string name;
    const json* metadata = nullptr;
    if (value.is_string()) {
        name = value.get<std::string>();
    } else if (value.is_object() && value.size() == 1) {
        name = value.begin().key();
        metadata = &value.begin().value();
    } else {
        return makeError("invalid `item`: expected the name of a predefined item");
    }
    for (const auto& entry : kPredefined) {
        if (entry.name != name) continue;
        // Details are read only for About and only from an object; for another item, or for a
        // value such as null, the metadata is passed over without an error.
        if (entry.item == PredefinedItem::About && metadata && metadata->is_object()) {
            for (auto [key, field] : std::initializer_list<std::pair<const char*, std::string*>>{
                     {"name", &about.name}, {"version", &about.version}, {"shortVersion", &about.shortVersion},
                     {"comments", &about.comments}, {"copyright", &about.copyright}, {"license", &about.license},
                     {"website", &about.website}, {"websiteLabel", &about.websiteLabel},
                     {"credits", &about.credits}}) {
                if (auto read = readMember(*metadata, key, *field); !read) return std::move(read).takeError();
            }
            if (auto read = readMember(*metadata, "authors", about.authors); !read) return std::move(read).takeError();
            if (auto icon = metadata->find("icon"); icon != metadata->end() && !icon->is_null()) {
                auto image = decodeIconArgument(*icon, context.table);
                if (!image) return std::move(image).takeError();
                about.icon = std::move(*image);
            }
        }
        // Filled in for whichever predefined item matched, after the metadata, so a name from the
        // page wins over the product name.
        if (about.name.empty()) about.name = context.productName;
        return entry.item;
    }
    return makeError("unknown predefined menu item `" + name + "`");
}

// Menus measured once per change: a shared submenu is measured once however
// many places it has.
using ExtentMemo = std::unordered_map<const MenuNode*, MenuExtent>;

// Adds up a menu as if shared submenus were copied out at each place. A submenu with three plain
// items gives 1 + 3 = 4 places and depth 1; a menu holding that submenu twice gives 1 + 4 + 4 = 9
// places and depth 2. The recursion ends because insertMenuItems refuses to put a submenu inside
// itself.
MenuExtent measure(const MenuNode& node, ExtentMemo& memo) {
    if (!node.holdsItems()) return {1, 0};
    // The memo is keyed by address and knows nothing of later edits, so it may be used only while
    // the lists below the measured nodes stay unchanged.
    if (auto known = memo.find(&node); known != memo.end()) return known->second;
    MenuExtent extent{1, 1};
    for (const auto& item : node.items) {
        const MenuExtent inner = measure(*item, memo);
        // Counting stops just past the caps, so no sum can overflow.
        extent.items = std::min(extent.items + inner.items, kMaxMenuItems + 1);
        // An item that holds nothing reports depth 0 and so leaves the list at 1; a submenu
        // reports at least 1 and raises it to 2 or more.
        extent.depth = std::max(extent.depth, std::min(inner.depth + 1, kMaxMenuDepth + 1));
    }
    memo.emplace(&node, extent);
    return extent;
}

// The extents stop one past the caps, which is just enough for these comparisons to tell a full
// menu from one that is too large: 4096 places pass and 4097 do not.
Status checkExtent(const MenuExtent& extent) {
    if (extent.items > kMaxMenuItems) return makeError(menuTooLargeText());
    if (extent.depth > kMaxMenuDepth) return makeError(menuTooDeepText());
    return {};
}

void hold(const std::shared_ptr<MenuNode>& container, const std::shared_ptr<MenuNode>& item) {
    // Holders that are gone are dropped now and then (a weak reference keeps
    // their memory): whenever the list has doubled, so a node held in many
    // places costs no more than a constant per place.
    auto& holders = item->holders;
    // A size with a single bit set is a power of two, so the sweep runs at 8, 16, 32 and so on,
    // before the new entry is added.
    if (holders.size() >= 8 && (holders.size() & (holders.size() - 1)) == 0)
        std::erase_if(holders, [](const std::weak_ptr<MenuNode>& holder) { return holder.expired(); });
    holders.push_back(container);
}

// Drops a single entry even if the container holds the item several times, because there is one
// entry for each place and the caller gives up one place per call.
void letGo(const MenuNode& container, MenuNode& item) {
    auto held = std::find_if(item.holders.begin(), item.holders.end(),
                             [&](const std::weak_ptr<MenuNode>& holder) { return holder.lock().get() == &container; });
    if (held != item.holders.end()) item.holders.erase(held);
}

// One call's building: the places made so far in the menu being built, and
// the nodes made for it, which leave the table again if the call fails.
struct MenuBuild {
    // The context is kept by reference, so it has to outlive the build; the functions that create
    // a MenuBuild do so on their own stack, from a context passed in by their caller.
    explicit MenuBuild(const MenuBuildContext& building) : context(building) {}

    const MenuBuildContext& context;
    std::size_t places = 0;
    ExtentMemo memo;
    std::vector<std::shared_ptr<MenuNode>> made;

    // One more place, at `level` lists down (1: the built menu's own list),
    // taken by something whose own extent is `extent`.
    Status take(const MenuExtent& extent, std::size_t level) {
        // Both operands are at most one past the cap, so the sum cannot wrap. With 4090 places
        // taken, an item of 10 gives 4100, which is stored as 4097 and refused.
        places = std::min(places + extent.items, kMaxMenuItems + 1);
        if (places > kMaxMenuItems) return makeError(menuTooLargeText());
        // A new submenu has depth 1 for its own list. At level 15 it gives 15 + 1 = 16 and fits;
        // at level 16 it gives 17 and fails, while a plain item at level 16 adds 0 and still fits.
        if (level + extent.depth > kMaxMenuDepth) return makeError(menuTooDeepText());
        return {};
    }

    // Withdraws the nodes made during a failed call. Existing nodes that were only referenced are
    // not in `made`, so they keep their place in the table and lose just the holder entries that
    // this call gave them.
    void undo() {
        for (const auto& node : made) {
            // `rid` is still 0 for a node that failed before it reached the table, and then there
            // is nothing to close.
            if (node->rid) (void)context.table.close(node->rid);
            // Existing items it took in must not keep listing it as a holder.
            for (const auto& item : node->items) letGo(*node, *item);
        }
        made.clear();
    }
};

// buildNode, readItems and buildItem call each other in a circle, so two of them have to be
// declared before the first is defined.
Result<std::shared_ptr<MenuNode>> buildNode(MenuKind kind, const json& options, MenuBuild& build, std::size_t level);
Result<std::shared_ptr<MenuNode>> buildItem(const json& value, MenuBuild& build, std::size_t level);

// Builds the elements in order and attaches them as it goes. If one fails, those before it stay in
// `node`, which is already listed in `build.made`, so undo() finds them there and releases them.
Status readItems(const json& options, const std::shared_ptr<MenuNode>& node, MenuBuild& build, std::size_t level) {
    auto it = options.find("items");
    if (it == options.end() || it->is_null()) return {};
    if (!it->is_array()) return makeError("invalid `items`: expected a list");
    for (const json& element : *it) {
        // The elements sit one list deeper than the node itself, hence `level + 1`.
        auto item = buildItem(element, build, level + 1);
        if (!item) return std::move(item).takeError();
        // The holder entry is recorded before the next line moves the pointer out of `item`.
        hold(node, *item);
        node->items.push_back(std::move(*item));
    }
    return {};
}

}  // namespace

std::string_view menuKindName(MenuKind kind) {
    for (const auto& [k, name] : kKindNames)
        if (k == kind) return name;
    // The table has a row for each of the enum's kinds, so this is reached only by a value outside
    // the enum.
    return "MenuItem";
}

Result<MenuKind> decodeMenuKind(const json& value) {
    if (value.is_string()) {
        // The comparison is exact, so "submenu" in lower case is an unknown variant.
        for (const auto& [kind, name] : kKindNames)
            if (value.get_ref<const std::string&>() == name) return kind;
        return makeError("unknown variant `" + value.get<std::string>() +
                         "`, expected one of `Menu`, `MenuItem`, `Predefined`, `Submenu`, `Check`, `Icon`");
    }
    return wrongTypeError(value, "a menu kind");
}

// An item that is not shown still keeps its position in the item list and counts as a place when
// the menu is measured, so positions used by the page are not affected by this answer.
bool MenuNode::shown() const {
    if (kind != MenuKind::Predefined) return true;
    switch (predefined) {
    case PredefinedItem::Hide:
    case PredefinedItem::HideOthers:
    case PredefinedItem::ShowAll:
    case PredefinedItem::Services:
    case PredefinedItem::BringAllToFront:
        return false;
    default:
        return true;
    }
}

// The counter is shared by the whole process and starts at 1, giving "1", "2" and so on. The
// increment is atomic, so two calls cannot receive the same number.
std::string newMenuId() {
    static std::atomic<std::uint64_t> counter{1};
    return std::to_string(counter++);
}

// About and Quit carry the product name, as in "Quit Demo" for a product called Demo; the others
// take their fixed label from the table. A separator yields an empty text.
std::string predefinedText(PredefinedItem item, const std::string& productName) {
    if (item == PredefinedItem::About) return "About " + productName;
    if (item == PredefinedItem::Quit) return "Quit " + productName;
    for (const auto& entry : kPredefined)
        if (entry.item == item) return std::string(entry.text);
    return {};
}

std::string menuTooLargeText() {
    return "a menu may hold at most " + std::to_string(kMaxMenuItems) +
           " items, counting a shared submenu once for each place it has";
}

std::string menuTooDeepText() {
    return "a menu may nest at most " + std::to_string(kMaxMenuDepth) + " levels of items";
}

// Compares whole texts, so it has to see the error as the builder returned it, before a prefix or
// frame is put around it.
bool isMenuCapError(const std::string& error) { return error == menuTooLargeText() || error == menuTooDeepText(); }

// Uses a memo of its own for this one measurement, so edits made since an earlier call are seen.
MenuExtent measureMenu(const MenuNode& node) {
    ExtentMemo memo;
    return measure(node, memo);
}

namespace {

// Looks for `item` by address, not by text id, and counts the container itself as holding it. That
// lets insertMenuItems reject both putting a submenu directly into itself and putting it into one
// of its own descendants.
bool holdsNode(const MenuNode& container, const MenuNode& item) {
    if (&container == &item) return true;
    for (const auto& child : container.items)
        if (child->holdsItems() && holdsNode(*child, item)) return true;
    return false;
}

// `node` and every menu that holds it, however far up.
std::vector<std::shared_ptr<MenuNode>> menusHolding(const std::shared_ptr<MenuNode>& node) {
    // `found` is both the result and the queue: it grows while the loop walks it, which is why the
    // loop uses an index instead of iterators that push_back could invalidate. `seen` keeps a menu
    // that is reached along two paths from being listed twice.
    std::vector<std::shared_ptr<MenuNode>> found{node};
    std::unordered_set<const MenuNode*> seen{node.get()};
    for (std::size_t next = 0; next < found.size(); ++next) {
        // This refers to a list inside the node, not inside `found`, so it stays valid when
        // `found` reallocates.
        auto& holders = found[next]->holders;
        std::erase_if(holders, [](const std::weak_ptr<MenuNode>& holder) { return holder.expired(); });
        for (const auto& weak : holders)
            if (auto holder = weak.lock(); holder && seen.insert(holder.get()).second) found.push_back(holder);
    }
    return found;
}

}  // namespace

// Checks the kinds and the nesting first, while nothing has changed, then inserts, measures the
// result and takes the insertion back if a cap is passed. The position is not checked here; the
// caller must keep it at or below the item count.
Status insertMenuItems(const std::shared_ptr<MenuNode>& container, std::size_t position,
                       const std::vector<std::shared_ptr<MenuNode>>& added) {
    for (const auto& item : added) {
        if (item->kind == MenuKind::Menu) return makeError("Unexpected menu kind");
        // Showing a submenu inside itself would never end.
        if (item->holdsItems() && holdsNode(*item, *container))
            return makeError("menu error: a submenu cannot hold itself");
    }
    const auto at = container->items.begin() + static_cast<std::ptrdiff_t>(position);
    container->items.insert(at, added.begin(), added.end());
    // An item that appears twice in `added` gets two holder entries, matching its two places.
    for (const auto& item : added) hold(container, item);
    // Every menu above the container grows with it.
    ExtentMemo memo;
    // The sizes can only be judged with the items in place, so the measuring follows the
    // insertion. The memo is new because earlier extents no longer hold, and it is shared by the
    // loop so that the container is measured once however many menus hold it.
    for (const auto& menu : menusHolding(container)) {
        if (auto fits = checkExtent(measure(*menu, memo)); !fits) {
            // The position is turned into an iterator again, since the insertion may have moved
            // the list and made `at` invalid.
            const auto first = container->items.begin() + static_cast<std::ptrdiff_t>(position);
            container->items.erase(first, first + static_cast<std::ptrdiff_t>(added.size()));
            // Takes back one holder entry per added element, the exact reverse of the hold() loop
            // above.
            for (const auto& item : added) letGo(*container, *item);
            return fits;
        }
    }
    return {};
}

// The local pointer keeps the node alive while its place is erased. The node is not taken out of
// the resource table, so the page can still use its id, and other places holding the same node are
// untouched.
std::shared_ptr<MenuNode> removeMenuItemAt(MenuNode& container, std::size_t position) {
    auto item = container.items[position];
    container.items.erase(container.items.begin() + static_cast<std::ptrdiff_t>(position));
    letGo(container, *item);
    return item;
}

namespace {

// A new node at `level` lists down (0: the node the call makes).
Result<std::shared_ptr<MenuNode>> buildNode(MenuKind kind, const json& options, MenuBuild& build, std::size_t level) {
    const MenuBuildContext& context = build.context;
    // Static so that `payload` can refer to it without a copy; null options are treated like an
    // empty object.
    static const json kNoOptions = json::object();
    const json& payload = options.is_null() ? kNoOptions : options;
    if (!payload.is_object()) return wrongTypeError(payload, "an object");
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    // Made from here on, also if its own items fail: what it took in so far
    // must let go of it again.
    build.made.push_back(node);
    // Counted before any items are read, so a payload that nests too deep is refused on the way
    // down. The node counts only itself here, as its items are counted when they are built in
    // turn. The depth of 1 applies even to an empty list.
    if (auto counted = build.take({1, node->holdsItems() ? std::size_t{1} : std::size_t{0}}, level); !counted)
        return std::move(counted).takeError();
    // New nested nodes get the same channel because they are built from the same context; existing
    // items taken in by reference keep the one they have.
    node->handler = context.handler;
    if (auto read = readMember(payload, "id", node->id); !read) return std::move(read).takeError();
    // An empty id from the page is treated like a missing one.
    if (node->id.empty()) node->id = newMenuId();

    switch (kind) {
    case MenuKind::Menu:
        if (auto read = readItems(payload, node, build, level); !read) return std::move(read).takeError();
        break;
    case MenuKind::Submenu:
        if (auto read = readMember(payload, "text", node->text); !read) return std::move(read).takeError();
        if (auto read = readMember(payload, "enabled", node->enabled); !read) return std::move(read).takeError();
        if (auto read = readItems(payload, node, build, level); !read) return std::move(read).takeError();
        break;
    case MenuKind::Predefined: {
        auto item = payload.find("item");
        if (item == payload.end() || item->is_null())
            return makeError("the `item` option is required for a `Predefined` menu item");
        // Fills `about` as well, which has to happen before the default text is worked out from
        // its name.
        auto predefined = decodePredefined(*item, node->about, context);
        if (!predefined) return std::move(predefined).takeError();
        node->predefined = *predefined;
        // The default goes in first and the page's `text`, if there is one, then replaces it. With
        // {"About": {"name": "Demo"}} and no text, the label becomes "About Demo".
        node->text = predefinedText(node->predefined, node->about.name.empty() ? context.productName : node->about.name);
        if (auto read = readMember(payload, "text", node->text); !read) return std::move(read).takeError();
        break;
    }
    case MenuKind::MenuItem:
    case MenuKind::Check:
    case MenuKind::Icon: {
        if (auto read = readMember(payload, "text", node->text); !read) return std::move(read).takeError();
        if (auto read = readMember(payload, "enabled", node->enabled); !read) return std::move(read).takeError();
        std::string accelerator;
        if (auto read = readMember(payload, "accelerator", accelerator); !read) return std::move(read).takeError();
        // An empty string means no shortcut and is not passed to the parser. Otherwise it is the
        // parser's result that is stored, not what the page wrote.
        if (!accelerator.empty()) {
            auto parsed = parseAccelerator(accelerator);
            if (!parsed) return std::move(parsed).takeError();
            node->accelerator = *parsed;
        }
        if (kind == MenuKind::Check) {
            if (auto read = readMember(payload, "checked", node->checked); !read) return std::move(read).takeError();
        }
        if (kind == MenuKind::Icon) {
            if (auto icon = payload.find("icon"); icon != payload.end() && !icon->is_null()) {
                auto image = decodeIconArgument(*icon, context.table);
                if (!image) return std::move(image).takeError();
                node->icon = std::move(*image);
            }
            std::string native;
            if (auto read = readMember(payload, "nativeIcon", native); !read) return std::move(read).takeError();
            // An empty name leaves the optional unset, so a set `nativeIcon` built here is not
            // empty.
            if (!native.empty()) node->nativeIcon = native;
        }
        break;
    }
    }
    // The node enters the table last, once its payload has been read in full, so an id never leads
    // to a half-built node. Its new children have been added by then.
    node->rid = context.table.add(node);
    return node;
}

// An array refers to an existing node and an object describes a new one. Only the second kind is
// recorded in `build.made`, by buildNode.
Result<std::shared_ptr<MenuNode>> buildItem(const json& value, MenuBuild& build, std::size_t level) {
    const MenuBuildContext& context = build.context;
    if (value.is_array()) {
        if (value.size() != 2 && value.size() != 3)
            return makeError("an item reference is [rid, kind] or [rid, id, kind]");
        // The resource id is first and the kind last in both forms, so [7, "Check"] and [7,
        // "open", "Check"] name the same node; the text id in the middle is not read.
        auto rid = decodeJson<std::uint32_t>(value.front());
        if (!rid) return std::move(rid).takeError();
        auto kind = decodeMenuKind(value.back());
        if (!kind) return std::move(kind).takeError();
        auto node = lookupMenuNode(context.table, *rid, *kind);
        if (!node) return node;
        // An existing submenu counts with everything below it, once for each reference: naming a
        // submenu of 10 plain items twice takes 22 places.
        if (auto counted = build.take(measure(**node, build.memo), level); !counted)
            return std::move(counted).takeError();
        return node;
    }
    if (!value.is_object()) return wrongTypeError(value, "an item");
    // The order of the tests decides when several members are present: {"items": [], "checked":
    // true} becomes a submenu. Presence alone counts, so {"icon": null} is still an icon item, and
    // {"text": "Open"} falls through to a plain one.
    MenuKind kind = MenuKind::MenuItem;
    if (value.contains("item")) kind = MenuKind::Predefined;
    else if (value.contains("items")) kind = MenuKind::Submenu;
    else if (value.contains("checked")) kind = MenuKind::Check;
    else if (value.contains("icon") || value.contains("nativeIcon")) kind = MenuKind::Icon;
    return buildNode(kind, value, build, level);
}

// The building has finished by the time this runs, as `made` is its result, so undo() sees the
// complete list of new nodes. On success the nodes simply stay in the table.
template <class Made>
Result<Made> kept(Result<Made> made, MenuBuild& build) {
    if (!made) build.undo();
    return made;
}

}  // namespace

// The built node is at level 0, so the items in its own list are at level 1.
Result<std::shared_ptr<MenuNode>> buildMenuNode(MenuKind kind, const json& options, const MenuBuildContext& context) {
    MenuBuild build{context};
    return kept(buildNode(kind, options, build, 0), build);
}

// For a reference the build has made nothing, so a failure leaves the existing node as it was.
Result<std::shared_ptr<MenuNode>> itemFromArgument(const json& value, const MenuBuildContext& context) {
    MenuBuild build{context};
    return kept(buildItem(value, build, 0), build);
}

// Builds the whole list before touching the container, so a bad element at the end leaves the
// container unchanged. The menus above the container are checked only afterwards, by
// insertMenuItems.
Status insertItemsFromArgument(const json& list, const std::shared_ptr<MenuNode>& container, std::size_t position,
                               const MenuBuildContext& context) {
    if (!list.is_array()) return makeError("expected a list");
    MenuBuild build{context};
    // Starting from what the container already has makes the cap trip during building: with 4000
    // places taken, the 97th new plain item is refused.
    build.places = measure(*container, build.memo).items;
    std::vector<std::shared_ptr<MenuNode>> items;
    for (const json& element : list) {
        // Level 1, because the elements go into the container's own list.
        auto item = buildItem(element, build, 1);
        if (!item) {
            build.undo();
            return std::move(item).takeError();
        }
        items.push_back(std::move(*item));
    }
    Status put = insertMenuItems(container, position, items);
    // insertMenuItems has already emptied its places again; this removes the new nodes from the
    // table and from the existing items they took in.
    if (!put) build.undo();
    return put;
}

// The kind is checked against the node as well as the id, so callers may rely on `kind` being the
// returned node's kind. The error depends on the kind that was asked for, not on the one found.
Result<std::shared_ptr<MenuNode>> lookupMenuNode(const ResourceTable& table, std::uint32_t rid, MenuKind kind) {
    auto node = table.get<MenuNode>(rid);
    if (!node) return std::move(node).takeError();
    if ((*node)->kind == kind) return std::move(*node);
    if (kind == MenuKind::Menu) return makeError("Not a Menu");
    if (kind == MenuKind::Submenu) return makeError("Not a Submenu");
    return makeError("Unexpected menu kind");
}

json menuReference(const std::shared_ptr<MenuNode>& node, ResourceTable& table) {
    // The pointers are compared because finding some menu node under this number is not enough: it
    // has to be this node. If it is not, the node is added to the table at hand and its `rid` is
    // overwritten.
    auto held = table.get<MenuNode>(node->rid);
    if (!held || held->get() != node.get()) node->rid = table.add(node);
    return json::array({node->rid, node->id, menuKindName(node->kind)});
}

std::shared_ptr<MenuNode> defaultMenu(const MenuBuildContext& context) {
    // The result is dereferenced without a test, so the payload below has to be one that
    // buildMenuNode accepts; a misspelled item name here would not be reported.
    auto make = [&](MenuKind kind, const json& options) { return std::move(*buildMenuNode(kind, options, context)); };
    auto predefined = [&](const char* name) { return json{{"item", name}}; };
    // The nested kinds follow from the members, as for a payload from the page: `items` makes a
    // submenu and `item` a predefined item.
    return make(MenuKind::Menu,
                {{"items",
                  {{{"text", context.productName},
                    {"items", {predefined("About"), predefined("Separator"), predefined("Quit")}}},
                   {{"text", "Edit"},
                    {"items", {predefined("Undo"), predefined("Redo"), predefined("Separator"), predefined("Cut"),
                               predefined("Copy"), predefined("Paste"), predefined("Separator"),
                               predefined("SelectAll")}}},
                   {{"text", "View"}, {"items", {predefined("Fullscreen")}}},
                   {{"text", "Window"},
                    {"items", {predefined("Minimize"), predefined("Maximize"), predefined("Separator"),
                               predefined("CloseWindow")}}}}}});
}

// An item is compared before its own children, and the first match ends the search, so with
// duplicate ids the earliest one wins. The id of `menu` itself is not compared. The result is null
// if nothing matches.
std::shared_ptr<MenuNode> findMenuItem(const MenuNode& menu, std::string_view id) {
    for (const auto& item : menu.items) {
        if (item->id == id) return item;
        if (item->holdsItems())
            if (auto found = findMenuItem(*item, id)) return found;
    }
    return nullptr;
}

}  // namespace kivo
