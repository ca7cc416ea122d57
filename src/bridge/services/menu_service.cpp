/*
 * Registers the commands with which a page creates, edits, queries and shows menus, and passes
 * activated items back to the page. A command decodes its arguments, finds the caller's resource
 * table, works on the nodes there and answers through the resolver. Commands on an existing node
 * mostly go through addNodeCommand, which does the lookup and the kind check before the action
 * runs. After a successful change the presenter is told through menusChanged, while activations
 * come the other way, from the presenter into activated(). The service also remembers the current
 * window and application menus, so a replaced one can be returned.
 */
#include "bridge/services/menu_service.h"

#include <algorithm>
#include <utility>

#include "bridge/services/accelerator.h"
#include "core/arguments.h"
#include "core/channel.h"
#include "core/resources.h"

namespace kivo {

namespace {

using nlohmann::json;

// Accepts {"x": 10, "y": 20} or the same object under a unit, such as {"Logical": {"x": 10, "y":
// 20}}, which sets the logical flag.
Result<MenuPosition> decodePosition(const json& value) {
    // A plain {x, y} is in physical pixels; pages may also tag the unit.
    const json* point = &value;
    bool logical = false;
    // The size test separates the two forms: a tagged position has a single member, the tag, and a
    // plain one needs at least two.
    if (value.is_object() && value.size() == 1 && (value.contains("Logical") || value.contains("Physical"))) {
        logical = value.contains("Logical");
        point = &value.begin().value();
    }
    if (!point->is_object() || !point->contains("x") || !point->contains("y"))
        return makeError("expected a position with `x` and `y`");
    auto x = decodeF64(point->at("x"));
    auto y = decodeF64(point->at("y"));
    if (!x) return std::move(x).takeError();
    if (!y) return std::move(y).takeError();
    return MenuPosition{*x, *y, logical};
}

// A value that is no image at all, and a menu past a cap, are argument
// errors; the other texts of building items (accelerators, kinds, ids) reach
// the page as they are.
std::string pageError(const Invocation& call, std::string_view key, const std::string& error) {
    // Only these two sorts of error are framed with the argument's key and the command name. The
    // cap test compares whole texts, so `error` must arrive unframed.
    return error == kImageShapeError || isMenuCapError(error) ? argumentError(key, call.command, error) : error;
}

json pairOf(const MenuNode& node) { return json::array({node.rid, node.id}); }

// A menu that is replaced goes back to the page as [rid, id]; one whose id was
// closed gets a new one.
json previousMenu(const std::shared_ptr<MenuNode>& previous, ResourceTable& table) {
    // No earlier menu is reported as JSON null.
    if (!previous) return nullptr;
    // Called for its effect on the node, not for its result: it may put the node back into the
    // table and renew `rid`, which the next line reads.
    menuReference(previous, table);
    return pairOf(*previous);
}

}  // namespace

// The presenter must not be null, as the callback is installed on it at once.
MenuService::MenuService(std::unique_ptr<MenuPresenter> presenter)
    : Service("menu"), presenter_(std::move(presenter)) {
    presenter_->onActivation([this](const std::shared_ptr<MenuNode>& item, const std::string& windowLabel) {
        activated(item, windowLabel);
    });

    // Arguments are read one after another and the first bad one rejects the call, so nothing is
    // built until kind, options, handler and table are all at hand.
    addCommand("new", RunsOn::MainThread, [this](Invocation& call) {
        auto kind = argWith<MenuKind>(call, "kind", decodeMenuKind);
        if (!kind) return call.resolver->reject(kind.error());
        auto options = optionalArg<json>(call, "options");
        if (!options) return call.resolver->reject(options.error());
        auto handler = optionalChannelArg(call, "handler");
        if (!handler) return call.resolver->reject(handler.error());
        auto table = callerResources(host(), call);
        if (!table) return call.resolver->reject(table.error());
        // Missing options become an empty object, so the defaults of the kind apply. For a
        // predefined item that still fails, because its `item` member is required.
        auto node = buildMenuNode(*kind, options->value_or(json::object()), buildContext(**table, *handler));
        if (!node) return call.resolver->reject(pageError(call, "options", node.error()));
        call.resolver->resolve(pairOf(**node));
    });

    addCommand("create_default", RunsOn::MainThread, [this](Invocation& call) {
        auto table = callerResources(host(), call);
        if (!table) return call.resolver->reject(table.error());
        // Without a handler the nodes have no page channel of their own.
        call.resolver->resolve(pairOf(*defaultMenu(buildContext(**table, std::nullopt))));
    });

    // Makes the action shared by append, prepend and insert, which differ only in how `where`
    // picks the position. `where` is copied into the returned action because the parameter is gone
    // once this function has returned.
    auto insertAt = [this](std::function<Result<std::size_t>(const Invocation&, const MenuNode&)> where) {
        return [this, where](Invocation& call, const std::shared_ptr<MenuNode>& menu, ResourceTable& table) {
            // Worked out when the command runs, not when it is registered, so it reflects the
            // menu's current length.
            auto position = where(call, *menu);
            if (!position) return call.resolver->reject(position.error());
            auto list = arg<json>(call, "items");
            if (!list) return call.resolver->reject(list.error());
            // insertItemsFromArgument makes the same check, but pageError would pass its text on
            // without the argument frame, so it is caught here first.
            if (!list->is_array()) return call.resolver->reject(argumentError("items", call.command, "expected a list"));
            // New items take over the channel of the menu they are added to, so their clicks go
            // where that menu's do.
            if (auto put = insertItemsFromArgument(*list, menu, *position, buildContext(table, menu->handler)); !put)
                return call.resolver->reject(pageError(call, "items", put.error()));
            presenter_->menusChanged();
            call.resolver->resolve(nullptr);
        };
    };
    addContainerCommand("append", insertAt([](const Invocation&, const MenuNode& menu) -> Result<std::size_t> {
                            return menu.items.size();
                        }));
    addContainerCommand("prepend", insertAt([](const Invocation&, const MenuNode&) -> Result<std::size_t> {
                            return std::size_t{0};
                        }));
    addContainerCommand("insert", insertAt([](const Invocation& call, const MenuNode& menu) -> Result<std::size_t> {
                            auto position = arg<std::uint32_t>(call, "position");
                            if (!position) return std::move(position).takeError();
                            // A position equal to the length is allowed and appends: a menu of 3
                            // items accepts 0 to 3 and rejects 4. This keeps the precondition of
                            // insertMenuItems.
                            if (*position > menu.items.size())
                                return makeError("menu error: position " + std::to_string(*position) +
                                                 " is past the end of the menu (" +
                                                 std::to_string(menu.items.size()) + " items)");
                            return std::size_t{*position};
                        }));

    addContainerCommand("remove", [this](Invocation& call, const std::shared_ptr<MenuNode>& menu, ResourceTable& table) {
        auto reference = arg<json>(call, "item");
        if (!reference) return call.resolver->reject(reference.error());
        // Only the array form refers to an existing item. An object would make itemFromArgument
        // build a new node, which could not be in this menu.
        if (!reference->is_array()) return call.resolver->reject(argumentError("item", call.command, "expected an item reference"));
        auto item = itemFromArgument(*reference, buildContext(table, std::nullopt));
        if (!item) return call.resolver->reject(item.error());
        // Compares pointers, so it must be the very same node, directly in this menu and not in a
        // submenu. If the item has several places here, the first one is removed.
        auto it = std::find(menu->items.begin(), menu->items.end(), *item);
        if (it == menu->items.end()) return call.resolver->reject("menu error: the item is not in this menu");
        (void)removeMenuItemAt(*menu, static_cast<std::size_t>(it - menu->items.begin()));
        presenter_->menusChanged();
        call.resolver->resolve(nullptr);
    });

    addContainerCommand("remove_at", [this](Invocation& call, const std::shared_ptr<MenuNode>& menu, ResourceTable& table) {
        auto position = arg<std::uint32_t>(call, "position");
        if (!position) return call.resolver->reject(position.error());
        // A position past the end is answered with null instead of an error, which also covers an
        // empty menu.
        if (*position >= menu->items.size()) return call.resolver->resolve(nullptr);
        auto item = removeMenuItemAt(*menu, *position);
        presenter_->menusChanged();
        // The full reference, kind included, lets the page go on using the item, which is put back
        // into the table if its id had been closed.
        call.resolver->resolve(menuReference(item, table));
    });

    addContainerCommand("items", [](Invocation& call, const std::shared_ptr<MenuNode>& menu, ResourceTable& table) {
        json list = json::array();
        // This query can change the table: an item whose id was closed is added again, so that the
        // page receives ids it can use.
        for (const auto& item : menu->items) list.push_back(menuReference(item, table));
        call.resolver->resolve(std::move(list));
    });

    addContainerCommand("get", [](Invocation& call, const std::shared_ptr<MenuNode>& menu, ResourceTable& table) {
        auto id = arg<std::string>(call, "id");
        if (!id) return call.resolver->reject(id.error());
        // Searches nested submenus too; an unknown id is answered with null, not with an error.
        auto item = findMenuItem(*menu, *id);
        call.resolver->resolve(item ? menuReference(item, table) : json(nullptr));
    });

    addContainerCommand("popup", [this](Invocation& call, const std::shared_ptr<MenuNode>& menu, ResourceTable&) {
        auto label = optionalArg<std::string>(call, "window");
        if (!label) return call.resolver->reject(label.error());
        auto at = optionalArgWith<MenuPosition>(call, "at", decodePosition);
        if (!at) return call.resolver->reject(at.error());
        // A missing or empty label means the calling window. The test on `value_or` also guards
        // `**label`, which is evaluated only if there is a text.
        auto window = host().window(label->value_or("").empty() ? call.windowLabel : **label);
        if (!window) return call.resolver->reject("window not found");
        if (auto shown = presenter_->popup(menu, *window, *at); !shown) return call.resolver->reject(shown.error());
        call.resolver->resolve(nullptr);
    });

    addCommand("set_as_window_menu", RunsOn::MainThread, [this](Invocation& call) {
        auto rid = arg<std::uint32_t>(call, "rid");
        if (!rid) return call.resolver->reject(rid.error());
        auto label = optionalArg<std::string>(call, "window");
        if (!label) return call.resolver->reject(label.error());
        // The id is decoded first because it takes part in finding the table.
        auto table = callerResourcesFor(host(), call, *rid);
        if (!table) return call.resolver->reject(table.error());
        // Only a node of kind Menu can be a menu bar; a submenu's id is rejected with "Not a
        // Menu".
        auto menu = lookupMenuNode(**table, *rid, MenuKind::Menu);
        if (!menu) return call.resolver->reject(menu.error());
        auto previous = setWindowMenu(label->value_or("").empty() ? call.windowLabel : **label, *menu, **table);
        if (!previous) return call.resolver->reject(previous.error());
        call.resolver->resolve(*previous);
    });

    // The application menu is the menu bar of every window.
    addCommand("set_as_app_menu", RunsOn::MainThread, [this](Invocation& call) {
        auto rid = arg<std::uint32_t>(call, "rid");
        if (!rid) return call.resolver->reject(rid.error());
        auto table = callerResourcesFor(host(), call, *rid);
        if (!table) return call.resolver->reject(table.error());
        auto menu = lookupMenuNode(**table, *rid, MenuKind::Menu);
        if (!menu) return call.resolver->reject(menu.error());
        // Just the error of setWindowMenu matters here. The menus it reports as replaced in the
        // separate windows are not part of the answer, which names the former application menu.
        for (const auto& window : host().windows())
            if (auto set = setWindowMenu(window->label(), *menu, **table); !set) return call.resolver->reject(set.error());
        // The exchange stores the new menu and yields the old one in one step; on the first call
        // the old one is null, and so is the answer.
        call.resolver->resolve(previousMenu(std::exchange(appMenu_, *menu), **table));
    });

    // Roles of another system's menu bar: nothing to do here.
    for (const char* name : {"set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"}) {
        addCommand(name, RunsOn::MainThread, [](Invocation& call) {
            // The id is still decoded, so a call with a missing or malformed one is rejected,
            // though no menu is looked up.
            auto rid = arg<std::uint32_t>(call, "rid");
            if (!rid) return call.resolver->reject(rid.error());
            call.resolver->resolve(nullptr);
        });
    }

    // The kinds that have the property behind a group of commands. A predefined item has a text
    // that can be changed but is absent from the other two lists, and a submenu can be disabled
    // but takes no accelerator.
    const std::vector<MenuKind> kText{MenuKind::MenuItem, MenuKind::Check, MenuKind::Icon, MenuKind::Submenu,
                            MenuKind::Predefined};
    const std::vector<MenuKind> kEnabled{MenuKind::MenuItem, MenuKind::Check, MenuKind::Icon, MenuKind::Submenu};
    const std::vector<MenuKind> kAccelerator{MenuKind::MenuItem, MenuKind::Check, MenuKind::Icon};

    addNodeCommand("text", kText, [](Invocation& call, const std::shared_ptr<MenuNode>& node, ResourceTable&) { call.resolver->resolve(node->text); });
    addNodeCommand("set_text", kText, [this](Invocation& call, const std::shared_ptr<MenuNode>& node, ResourceTable&) {
        auto text = arg<std::string>(call, "text");
        if (!text) return call.resolver->reject(text.error());
        node->text = *text;
        // The presenter is told after the node has changed and before the page gets its answer;
        // the other setters keep the same order.
        presenter_->menusChanged();
        call.resolver->resolve(nullptr);
    });
    addNodeCommand("is_enabled", kEnabled, [](Invocation& call, const std::shared_ptr<MenuNode>& node, ResourceTable&) { call.resolver->resolve(node->enabled); });
    addNodeCommand("set_enabled", kEnabled, [this](Invocation& call, const std::shared_ptr<MenuNode>& node, ResourceTable&) {
        auto enabled = arg<bool>(call, "enabled");
        if (!enabled) return call.resolver->reject(enabled.error());
        node->enabled = *enabled;
        presenter_->menusChanged();
        call.resolver->resolve(nullptr);
    });
    addNodeCommand("is_checked", {MenuKind::Check}, [](Invocation& call, const std::shared_ptr<MenuNode>& node, ResourceTable&) {
        call.resolver->resolve(node->checked);
    });
    addNodeCommand("set_accelerator", kAccelerator, [this](Invocation& call, const std::shared_ptr<MenuNode>& node, ResourceTable&) {
        auto text = optionalArg<std::string>(call, "accelerator");
        if (!text) return call.resolver->reject(text.error());
        std::string accelerator;
        // A missing or empty text leaves `accelerator` empty, which removes the shortcut.
        if (*text && !(*text)->empty()) {
            // Parsed before the node is touched, so a text that is refused leaves the old shortcut
            // in place.
            auto parsed = parseAccelerator(**text);
            if (!parsed) return call.resolver->reject(parsed.error());
            accelerator = *parsed;
        }
        node->accelerator = accelerator;
        presenter_->menusChanged();
        call.resolver->resolve(nullptr);
    });
    addNodeCommand("set_icon", {MenuKind::Icon}, [this](Invocation& call, const std::shared_ptr<MenuNode>& node, ResourceTable& table) {
        auto value = optionalArg<json>(call, "icon");
        if (!value) return call.resolver->reject(value.error());
        std::optional<IconImage> icon;
        std::optional<std::string> nativeIcon;
        // With no icon given, both locals stay empty and the item loses its image as well as its
        // system icon name.
        if (*value) {
            // A bare name without a path separator that is no file names a system icon.
            const json& given = **value;
            // The image is tried first, so a name counts as a system icon only when decoding has
            // failed: "folder" may end up as one, while a failing "icons/folder.png" is rejected
            // because of its slash.
            auto image = decodeIconArgument(given, table);
            if (image) {
                icon = std::move(*image);
            } else if (given.is_string() && given.get_ref<const std::string&>().find('/') == std::string::npos) {
                nativeIcon = given.get<std::string>();
            } else if (image.error() == kImageShapeError) {
                return call.resolver->reject(argumentError("icon", call.command, image.error()));
            } else {
                return call.resolver->reject(image.error());
            }
        }
        // Both fields are replaced together, so an old system icon name cannot remain beside a new
        // image, or the other way round.
        node->icon = std::move(icon);
        node->nativeIcon = std::move(nativeIcon);
        presenter_->menusChanged();
        call.resolver->resolve(nullptr);
    });

    // set_checked names no kind: the item must be a check item.
    addCommand("set_checked", RunsOn::MainThread, [this](Invocation& call) {
        auto rid = arg<std::uint32_t>(call, "rid");
        if (!rid) return call.resolver->reject(rid.error());
        auto checked = arg<bool>(call, "checked");
        if (!checked) return call.resolver->reject(checked.error());
        auto table = callerResourcesFor(host(), call, *rid);
        if (!table) return call.resolver->reject(table.error());
        // The kind is fixed here instead of being read from the call, so an id of another kind of
        // node fails in the lookup with "Unexpected menu kind".
        auto node = lookupMenuNode(**table, *rid, MenuKind::Check);
        if (!node) return call.resolver->reject(node.error());
        (*node)->checked = *checked;
        presenter_->menusChanged();
        call.resolver->resolve(nullptr);
    });
}

// The context refers to the table without owning it, so it is meant for use within the call that
// supplied the table.
MenuBuildContext MenuService::buildContext(ResourceTable& table, std::optional<PageChannel> handler) const {
    return MenuBuildContext{table, std::move(handler), host().identity().productName};
}

// Wraps an action in the steps that node commands share: decode `rid` and `kind`, find the table,
// look up the node, check the kind. The action runs only if these succeed, and it has to resolve
// or reject the call itself. `allowed` and `action` are captured by copy, since the command runs
// after this function has returned.
void MenuService::addNodeCommand(std::string name, std::vector<MenuKind> allowed, NodeAction action) {
    addCommand(std::move(name), RunsOn::MainThread, [this, allowed, action](Invocation& call) {
        auto rid = arg<std::uint32_t>(call, "rid");
        if (!rid) return call.resolver->reject(rid.error());
        auto kind = argWith<MenuKind>(call, "kind", decodeMenuKind);
        if (!kind) return call.resolver->reject(kind.error());
        auto table = callerResourcesFor(host(), call, *rid);
        if (!table) return call.resolver->reject(table.error());
        auto node = lookupMenuNode(**table, *rid, *kind);
        if (!node) return call.resolver->reject(node.error());
        // lookupMenuNode has made sure that the node really is of `*kind`, so testing the page's
        // value tests the node. An unknown id is therefore reported before a kind that is not
        // allowed.
        if (std::find(allowed.begin(), allowed.end(), *kind) == allowed.end())
            return call.resolver->reject("Unexpected menu kind");
        action(call, *node, **table);
    });
}

// Limits an action to the two kinds that hold items, so container actions can use `menu->items`
// without checking the kind.
void MenuService::addContainerCommand(std::string name, NodeAction action) {
    addNodeCommand(std::move(name), {MenuKind::Menu, MenuKind::Submenu}, std::move(action));
}

Result<json> MenuService::setWindowMenu(const std::string& label, const std::shared_ptr<MenuNode>& menu,
                                        ResourceTable& table) {
    auto window = host().window(label);
    if (!window) return makeError("window not found");
    // The presenter goes first: if it refuses the menu, `windowMenus_` still names the one that
    // was set before.
    if (auto set = presenter_->setWindowMenu(*window, menu); !set) return std::move(set).takeError();
    // Indexing creates an empty entry for a window that had no menu yet, so its first menu reports
    // null as the previous one.
    return previousMenu(std::exchange(windowMenus_[label], menu), table);
}

// Predefined items are carried out here or by the presenter and return early, so their ids reach
// neither the page channel nor the host's menu event. Other items report their id to both, the
// channel only if they have one.
void MenuService::activated(const std::shared_ptr<MenuNode>& item, const std::string& windowLabel) {
    if (item->kind == MenuKind::Predefined) {
        // Handled before the window lookup, so quitting works even if no window matches the label.
        if (item->predefined == PredefinedItem::Quit) return host().requestExit(0);
        // An activation without a window label is applied to the window called "main"; if there is
        // no such window, nothing is performed.
        auto window = host().window(windowLabel.empty() ? "main" : windowLabel);
        if (window) presenter_->perform(*item, *window);
        return;
    }
    if (item->kind == MenuKind::Check) {
        // The state is flipped before the click is reported, so a page that reacts by asking
        // is_checked gets the new value: an item that was unchecked answers true.
        item->checked = !item->checked;
        presenter_->menusChanged();
    }
    if (item->handler) item->handler->send(item->id);
    host().dispatchMenuEvent(item->id);
}

}  // namespace kivo
