/*
 * Builds menu trees from the JSON a page sends and finds their nodes again. buildMenuNode creates
 * one node, and for menus and submenus readItems calls itemFromArgument per entry, which either
 * looks up an existing node or comes back to buildMenuNode, so trees grow by recursion. A finished
 * node is added to the resource table, and menuReference gives the page the id, name and kind with
 * which it can refer to that node later. Errors are Results that pass up unchanged and stop the
 * build at the first bad member.
 */
#include "bridge/menu_model.h"

#include <array>
#include <atomic>
#include <utility>

#include "bridge/accelerator.h"
#include "core/arguments.h"

namespace kivo {

namespace {

using nlohmann::json;

// Read in both directions, by menuKindName and decodeMenuKind, so a kind added here also belongs
// in the list that decodeMenuKind spells out in its error text.
constexpr std::array<std::pair<MenuKind, std::string_view>, 6> kKindNames{{
    {MenuKind::Menu, "Menu"},
    {MenuKind::MenuItem, "MenuItem"},
    {MenuKind::Predefined, "Predefined"},
    {MenuKind::Submenu, "Submenu"},
    {MenuKind::Check, "Check"},
    {MenuKind::Icon, "Icon"},
}};

// `name` is matched exactly against the page's `item` value, while `text` is the default label.
// The labels of About and Quit are replaced in predefinedText, which adds the product name.
struct PredefinedName {
    PredefinedItem item;
    std::string_view name;
    std::string_view text;
};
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

// A member of a payload object, decoded; absent or null leaves `out` alone.
template <class T>
Status readMember(const json& object, const char* key, T& out) {
    // Leaving `out` untouched is what lets callers keep a default: the value already in the field
    // stands unless the page sent one. A value of the wrong type is an error that names the key.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    auto value = decodeJson<T>(*it);
    if (!value) return makeError("invalid `" + std::string(key) + "`: " + value.error());
    out = std::move(*value);
    return {};
}

// Accepts a bare name such as "Copy", or an object with a single member whose key is the name and
// whose value is the metadata, such as {"About": {"version": "2"}}. `about` is an output that
// belongs to the node being built.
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
        // Metadata is read for About alone and only when it is an object; with other items, or as
        // null, it is passed over without an error.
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
        // Done for each recognised item, not just About, so the label code in buildMenuNode finds
        // the product name here when the page gave no name.
        if (about.name.empty()) about.name = context.productName;
        return entry.item;
    }
    return makeError("unknown predefined menu item `" + name + "`");
}

Status readItems(const json& options, MenuNode& node, const MenuBuildContext& context) {
    auto it = options.find("items");
    if (it == options.end() || it->is_null()) return {};
    if (!it->is_array()) return makeError("invalid `items`: expected a list");
    // Order in the list is the order in the menu. A reference adds the existing node itself, so a
    // later change to that node shows in each menu that holds it.
    for (const json& element : *it) {
        auto item = itemFromArgument(element, context);
        if (!item) return std::move(item).takeError();
        node.items.push_back(std::move(*item));
    }
    return {};
}

}  // namespace

std::string_view menuKindName(MenuKind kind) {
    for (const auto& [k, name] : kKindNames)
        if (k == kind) return name;
    return "MenuItem";
}

Result<MenuKind> decodeMenuKind(const json& value) {
    if (value.is_string()) {
        for (const auto& [kind, name] : kKindNames)
            if (value.get_ref<const std::string&>() == name) return kind;
        return makeError("unknown variant `" + value.get<std::string>() +
                         "`, expected one of `Menu`, `MenuItem`, `Predefined`, `Submenu`, `Check`, `Icon`");
    }
    return makeError("invalid type: " + std::string(value.type_name()) + ", expected a menu kind");
}

// Tells whether an entry is to be displayed. Five predefined items are kept in the tree but
// reported as hidden; `predefined` has a meaning only for nodes of kind Predefined, hence the
// first test.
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

std::string newMenuId() {
    // Atomic, so threads that ask at the same time get different numbers. The post-increment
    // returns the old value, which makes the first id "1".
    static std::atomic<std::uint64_t> counter{1};
    return std::to_string(counter++);
}

std::string predefinedText(PredefinedItem item, const std::string& productName) {
    // These two come before the table search, because their table texts lack the product name:
    // with "Demo" the results are "About Demo" and "Quit Demo".
    if (item == PredefinedItem::About) return "About " + productName;
    if (item == PredefinedItem::Quit) return "Quit " + productName;
    for (const auto& entry : kPredefined)
        if (entry.item == item) return std::string(entry.text);
    return {};
}

Result<std::shared_ptr<MenuNode>> buildMenuNode(MenuKind kind, const json& options, const MenuBuildContext& context) {
    static const json kNoOptions = json::object();
    // Null options mean the same as an empty object, so a node can be built from its kind alone;
    // the static object keeps the reference valid.
    const json& payload = options.is_null() ? kNoOptions : options;
    if (!payload.is_object()) return makeError("invalid type: " + std::string(payload.type_name()) + ", expected an object");
    auto node = std::make_shared<MenuNode>();
    node->kind = kind;
    node->handler = context.handler;
    if (auto read = readMember(payload, "id", node->id); !read) return std::move(read).takeError();
    // Covers both a missing id and an empty one, so that findMenuItem has an id to match.
    if (node->id.empty()) node->id = newMenuId();

    switch (kind) {
    case MenuKind::Menu:
        if (auto read = readItems(payload, *node, context); !read) return std::move(read).takeError();
        break;
    case MenuKind::Submenu:
        if (auto read = readMember(payload, "text", node->text); !read) return std::move(read).takeError();
        if (auto read = readMember(payload, "enabled", node->enabled); !read) return std::move(read).takeError();
        if (auto read = readItems(payload, *node, context); !read) return std::move(read).takeError();
        break;
    case MenuKind::Predefined: {
        auto item = payload.find("item");
        if (item == payload.end() || item->is_null())
            return makeError("the `item` option is required for a `Predefined` menu item");
        auto predefined = decodePredefined(*item, node->about, context);
        if (!predefined) return std::move(predefined).takeError();
        node->predefined = *predefined;
        // Sets the default label first, then lets `text` from the payload replace it. An About
        // item named "Demo" in its metadata reads "About Demo" unless the page sent its own text.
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
        // An empty string counts as no accelerator; other text must parse, or the whole item is
        // refused.
        if (!accelerator.empty()) {
            auto parsed = parseAccelerator(accelerator);
            if (!parsed) return std::move(parsed).takeError();
            node->accelerator = *parsed;
        }
        if (kind == MenuKind::Check) {
            if (auto read = readMember(payload, "checked", node->checked); !read) return std::move(read).takeError();
        }
        // `icon` carries image data in one of the forms decodeIconArgument takes, while
        // `nativeIcon` is stored as a name without being checked here. A node may have both.
        if (kind == MenuKind::Icon) {
            if (auto icon = payload.find("icon"); icon != payload.end() && !icon->is_null()) {
                auto image = decodeIconArgument(*icon, context.table);
                if (!image) return std::move(image).takeError();
                node->icon = std::move(*image);
            }
            std::string native;
            if (auto read = readMember(payload, "nativeIcon", native); !read) return std::move(read).takeError();
            if (!native.empty()) node->nativeIcon = native;
        }
        break;
    }
    }
    // Comes last, so a node whose options fail is not added to the table. Children were built
    // during readItems and so get their ids before their parent.
    node->rid = context.table.add(node);
    return node;
}

// Takes an entry in one of two shapes: an array refers to a node that exists already, an object
// describes a new one.
Result<std::shared_ptr<MenuNode>> itemFromArgument(const json& value, const MenuBuildContext& context) {
    if (value.is_array()) {
        if (value.size() != 2 && value.size() != 3)
            return makeError("an item reference is [rid, kind] or [rid, id, kind]");
        // The rid is first and the kind last in both lengths, so front and back serve for each.
        // The id in the middle of [7, "open", "MenuItem"] is not consulted.
        auto rid = decodeJson<std::uint32_t>(value.front());
        if (!rid) return std::move(rid).takeError();
        auto kind = decodeMenuKind(value.back());
        if (!kind) return std::move(kind).takeError();
        return lookupMenuNode(context.table, *rid, *kind);
    }
    if (!value.is_object()) return makeError("invalid type: " + std::string(value.type_name()) + ", expected an item");
    // No kind is stated, so it is inferred from the members, and the order settles conflicts: an
    // object with both `items` and `checked` becomes a Submenu. {"text": "Open"} matches none and
    // stays a MenuItem.
    MenuKind kind = MenuKind::MenuItem;
    if (value.contains("item")) kind = MenuKind::Predefined;
    else if (value.contains("items")) kind = MenuKind::Submenu;
    else if (value.contains("checked")) kind = MenuKind::Check;
    else if (value.contains("icon") || value.contains("nativeIcon")) kind = MenuKind::Icon;
    return buildMenuNode(kind, value, context);
}

Result<std::shared_ptr<MenuNode>> lookupMenuNode(const ResourceTable& table, std::uint32_t rid, MenuKind kind) {
    auto node = table.get<MenuNode>(rid);
    if (!node) return std::move(node).takeError();
    // The kind the page claims must equal the kind stored in the node, so a stale or mixed-up
    // reference is not used as another sort of item.
    if ((*node)->kind == kind) return std::move(*node);
    if (kind == MenuKind::Menu) return makeError("Not a Menu");
    if (kind == MenuKind::Submenu) return makeError("Not a Submenu");
    return makeError("Unexpected menu kind");
}

json menuReference(const std::shared_ptr<MenuNode>& node, ResourceTable& table) {
    // The stored rid may have been closed, or may belong to another object by now. Comparing the
    // pointers detects both, and the node is then added again under a new rid, so the reference
    // returned here leads back to this very node.
    auto held = table.get<MenuNode>(node->rid);
    if (!held || held->get() != node.get()) node->rid = table.add(node);
    return json::array({node->rid, node->id, menuKindName(node->kind)});
}

std::shared_ptr<MenuNode> defaultMenu(const MenuBuildContext& context) {
    // Dereferences the Result without a test, so the literal below must stay valid input: each
    // predefined name has to occur in kPredefined. The top-level entries become submenus because
    // they have `items`.
    auto make = [&](MenuKind kind, const json& options) { return std::move(*buildMenuNode(kind, options, context)); };
    auto predefined = [&](const char* name) { return json{{"item", name}}; };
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

// Searches depth first and returns the first match, looking through an entry's children before its
// next sibling. The id of `menu` itself is not compared, and nullptr means that nothing matched.
std::shared_ptr<MenuNode> findMenuItem(const MenuNode& menu, std::string_view id) {
    for (const auto& item : menu.items) {
        if (item->id == id) return item;
        if (item->holdsItems())
            if (auto found = findMenuItem(*item, id)) return found;
    }
    return nullptr;
}

}  // namespace kivo
