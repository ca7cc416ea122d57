/*
 * Lets the page make, find, change and remove tray icons. Each icon a page holds is a PageTray in
 * a resource table, named by its resource id; made_ keeps weak references beside the table so that
 * an icon can also be found by its tray id. "new" has the factory build an icon, sets it up and
 * registers it last, while the setters go through addTrayCommand, which turns the resource id back
 * into the PageTray. The commands all run on the main thread, where the GTK menus they attach
 * belong.
 */
#include "bridge/services/tray_service.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "bridge/services/icon_argument.h"
#include "bridge/services/menu_model.h"
#include "bridge/services/menu_service.h"
#include "common/path_text.h"
#include "core/arguments.h"
#include "core/channel.h"
#include "core/resources.h"

namespace kivo {

namespace {

using nlohmann::json;

// The counter yields its old value and then moves on, so the ids run "tray-1", "tray-2" and so
// forth for the life of the process.
std::string newTrayId() {
    static std::atomic<std::uint64_t> counter{1};
    return "tray-" + std::to_string(counter++);
}

// An image argument, or null for none; a value of no image form gets the
// argument frame, a file that does not decode its own text.
Result<std::optional<IconImage>> iconFrom(const Invocation& call, const char* key, const json* value,
                                          const ResourceTable& table) {
    // No icon is a success that holds an empty optional, so callers test the outer Result for
    // failure and then the inner optional for an image.
    if (!value || value->is_null()) return std::optional<IconImage>();
    auto image = decodeIconArgument(*value, table);
    if (!image) {
        // The shape error is told apart by equality with kImageShapeError, so decodeIconArgument
        // has to hand back that very text for the frame to be added.
        if (image.error() == kImageShapeError) return makeError(argumentError(key, call.command, image.error()));
        return std::move(image).takeError();
    }
    return std::optional<IconImage>(std::move(*image));
}

// The page may name a sub-folder of the icons' own folder, nothing more: the
// shell writes and deletes there.
constexpr char kIconFolderRule[] =
    "the icon folder is a relative path of plain names (no empty, \".\" or \"..\" part), which the app keeps "
    "inside its own runtime folder";

// An absent folder passes. Run this before each setIconDirectory with a page's path, as "new" and
// "set_temp_dir_path" do: "icons/small" is a path of plain names, "../icons" is not.
Status checkIconFolder(const Invocation& call, const char* key, const std::optional<std::string>& folder) {
    if (folder && !isPlainRelativePath(*folder)) return makeError(argumentError(key, call.command, kIconFolderRule));
    return {};
}

}  // namespace

// What a page's tray resource id stands for. The handle is shared: get_by_id puts the shell's own
// icon into one of these too, and closing that wrapper gives up only its own reference.
struct TrayService::PageTray : Resource {
    std::shared_ptr<TrayHandle> handle;
    // trayMenu's menu lives as long as the handle it returned, so this reference keeps it alive
    // while the icon uses it.
    std::shared_ptr<GtkWidget> menu;  // the GTK menu built for it, while it has one
    // Filled in by "new"; a wrapper around the shell's icon has none.
    std::optional<PageChannel> handler;
    // Assigned from the table's add, and used by pageTrays to ask whether the page can still reach
    // this icon.
    std::uint32_t rid = 0;
};

// The two helpers report differently: setIcon answers the call itself, on success too, whereas
// setMenu returns a Status and leaves the answer to its caller, because "new" still has work to do
// after it.
TrayService::TrayService(TrayFactory factory) : Service("tray"), factory_(std::move(factory)) {
    auto setIcon = [](Invocation& call, PageTray& tray, const json* value, ResourceTable& table) {
        auto icon = iconFrom(call, "icon", value, table);
        if (!icon) return call.resolver->reject(icon.error());
        std::optional<RgbaImage> image;
        // Without an icon the optional stays empty and still goes to the handle, so a null from
        // the page is passed on and not ignored.
        if (*icon) image = (*icon)->view();
        if (auto set = tray.handle->setIcon(image); !set) return call.resolver->reject("tray icon error: " + set.error());
        call.resolver->resolve(nullptr);
    };
    // [rid, kind] of a menu or submenu, made into the GTK menu the icon opens.
    auto setMenu = [this](Invocation& call, PageTray& tray, const json& value, ResourceTable& table) -> Status {
        if (value.is_null()) {
            tray.menu.reset();
            tray.handle->setMenu(nullptr);
            return {};
        }
        // The size is tested first because front and back must not be called on an empty array.
        if (!value.is_array() || value.size() < 2)
            return makeError(argumentError("menu", call.command, "expected a pair of a resource id and a menu kind"));
        auto rid = decodeJson<std::uint32_t>(value.front());
        if (!rid) return makeError(argumentError("menu", call.command, rid.error()));
        auto kind = decodeMenuKind(value.back());
        if (!kind) return makeError(argumentError("menu", call.command, kind.error()));
        auto node = lookupMenuNode(table, *rid, *kind);
        if (!node) return std::move(node).takeError();
        // The lookup also accepts kinds that hold no items, and an icon can open only a menu or
        // submenu.
        if (!(*node)->holdsItems()) return makeError("Unexpected menu kind");
        auto menus = host().serviceAs<MenuService>("menu");
        if (!menus) return makeError("menu error: there is no menu service");
        // The GTK menu follows later changes of the node, so the page can edit the items without
        // calling set_menu again.
        tray.menu = menus->presenter().trayMenu(*node);
        tray.handle->setMenu(tray.menu);
        return {};
    };

    // Apart from the menu, the options are checked before the factory runs, so a bad one is
    // refused before an icon exists. A later failure returns before the table or made_ knows the
    // tray, and the local PageTray goes with it.
    addCommand("new", RunsOn::MainThread, [this, setMenu](Invocation& call) {
        auto options = optionalArg<json>(call, "options");
        if (!options) return call.resolver->reject(options.error());
        auto handler = optionalChannelArg(call, "handler");
        if (!handler) return call.resolver->reject(handler.error());
        auto table = callerResources(host(), call);
        if (!table) return call.resolver->reject(table.error());
        const json given = options->value_or(json::object());
        if (!given.is_object())
            return call.resolver->reject(argumentError("options", call.command, "expected an object"));
        // Reads one text option; absent and null both give an empty optional, and a wrong type is
        // reported against "options".
        auto text = [&](const char* key) -> Result<std::optional<std::string>> {
            auto it = given.find(key);
            if (it == given.end() || it->is_null()) return std::optional<std::string>();
            auto value = decodeJson<std::string>(*it);
            if (!value) return makeError(argumentError("options", call.command, value.error()));
            return std::optional<std::string>(*value);
        };
        auto id = text("id");
        auto tooltip = text("tooltip");
        auto title = text("title");
        auto directory = text("tempDirPath");
        // Checked in the listed order, so with both a bad id and a bad title the page hears about
        // the id.
        for (auto* read : {&id, &tooltip, &title, &directory})
            if (!*read) return call.resolver->reject(read->error());
        if (auto checked = checkIconFolder(call, "options", *directory); !checked)
            return call.resolver->reject(checked.error());
        // The pointer leads into `given`, which outlives the call; `at` is reached only when the
        // key is there, since it throws otherwise.
        auto icon = iconFrom(call, "options", given.contains("icon") ? &given.at("icon") : nullptr, **table);
        if (!icon) return call.resolver->reject(icon.error());

        // value_or evaluates its argument either way, so a number is used up even when the page
        // brings its own id, and gaps in the "tray-" ids are normal.
        auto handle = factory_(id->value_or(newTrayId()));
        if (!handle) return call.resolver->reject("tray icon error: " + handle.error());
        auto tray = std::make_shared<PageTray>();
        tray->handle = std::move(*handle);
        tray->handler = std::move(*handler);
        // Set ahead of the icon, so the handle knows the folder by the time the first image
        // arrives.
        tray->handle->setIconDirectory(*directory);
        if (*icon)
            if (auto set = tray->handle->setIcon((*icon)->view()); !set)
                return call.resolver->reject("tray icon error: " + set.error());
        // A missing title is not passed on, while a missing tooltip reaches the handle as an empty
        // optional.
        if (*title) tray->handle->setTitle(*title);
        tray->handle->setTooltip(*tooltip);
        if (auto menu = given.find("menu"); menu != given.end())
            if (auto set = setMenu(call, *tray, *menu, **table); !set) return call.resolver->reject(set.error());
        // iconAsTemplate, menuOnLeftClick and showMenuOnLeftClick have no
        // counterpart: the indicator always opens the menu.
        tray->handle->setVisible(true);
        // The table's reference is the one that keeps the icon after this command ends, as made_
        // holds a weak one. The answer pairs both names, for example [5, "tray-1"].
        tray->rid = (*table)->add(tray);
        made_.push_back({call.webviewLabel, tray});
        call.resolver->resolve(json::array({tray->rid, tray->handle->trayId()}));
    });

    addCommand("get_by_id", RunsOn::MainThread, [this](Invocation& call) {
        auto id = arg<std::string>(call, "id");
        if (!id) return call.resolver->reject(id.error());
        auto table = callerResources(host(), call);
        if (!table) return call.resolver->reject(table.error());
        // The shell's own icon first: it was there before any of the page's.
        if (auto shell = host().shellTrayIcon(*id)) {
            // A wrapper this page already has is recognised by its handle and reused, so repeated
            // requests give the same resource id and do not pile up resources.
            for (const auto& tray : pageTrays(call.webviewLabel, **table, *id))
                if (tray->handle == shell) return call.resolver->resolve(tray->rid);
            auto wrapper = std::make_shared<PageTray>();
            wrapper->handle = std::move(shell);
            wrapper->rid = (*table)->add(wrapper);
            made_.push_back({call.webviewLabel, wrapper});
            return call.resolver->resolve(wrapper->rid);
        }
        // made_ is in order of creation, so among icons sharing an id the oldest wins. No match is
        // answered with null, not with a rejection.
        auto found = pageTrays(call.webviewLabel, **table, *id);
        call.resolver->resolve(found.empty() ? json(nullptr) : json(found.front()->rid));
    });

    // The page's own icons with that id go; the shell's stay, since they are
    // the way back to a hidden window and out of the program.
    addCommand("remove_by_id", RunsOn::MainThread, [this](Invocation& call) {
        auto id = arg<std::string>(call, "id");
        if (!id) return call.resolver->reject(id.error());
        auto table = callerResources(host(), call);
        if (!table) return call.resolver->reject(table.error());
        auto shell = host().shellTrayIcon(*id);
        // A page's icon may bear the same id as the shell's, so the handle decides what is spared.
        // The loop runs over a separate list of shared references, which closing an entry does not
        // disturb.
        for (const auto& tray : pageTrays(call.webviewLabel, **table, *id))
            if (tray->handle != shell) (void)(*table)->close(tray->rid);
        call.resolver->resolve(nullptr);
    });

    addTrayCommand("set_icon", [setIcon](Invocation& call, PageTray& tray, ResourceTable& table) {
        auto value = optionalArgValue(call, "icon");
        if (!value) return call.resolver->reject(value.error());
        setIcon(call, tray, *value, table);
    });
    addTrayCommand("set_icon_with_as_template", [setIcon](Invocation& call, PageTray& tray, ResourceTable& table) {
        auto value = optionalArgValue(call, "icon");
        if (!value) return call.resolver->reject(value.error());
        // Read before the icon is touched, so a bad flag leaves the old image in place; the value
        // itself has no effect.
        auto asTemplate = arg<bool>(call, "asTemplate");
        if (!asTemplate) return call.resolver->reject(asTemplate.error());
        setIcon(call, tray, *value, table);
    });
    addTrayCommand("set_menu", [setMenu](Invocation& call, PageTray& tray, ResourceTable& table) {
        auto value = optionalArg<json>(call, "menu");
        if (!value) return call.resolver->reject(value.error());
        // A missing menu counts as null here and takes the present one away.
        if (auto set = setMenu(call, tray, value->value_or(json(nullptr)), table); !set)
            return call.resolver->reject(set.error());
        call.resolver->resolve(nullptr);
    });
    addTrayCommand("set_tooltip", [](Invocation& call, PageTray& tray, ResourceTable&) {
        auto tooltip = optionalArg<std::string>(call, "tooltip");
        if (!tooltip) return call.resolver->reject(tooltip.error());
        tray.handle->setTooltip(*tooltip);
        call.resolver->resolve(nullptr);
    });
    addTrayCommand("set_title", [](Invocation& call, PageTray& tray, ResourceTable&) {
        auto title = optionalArg<std::string>(call, "title");
        if (!title) return call.resolver->reject(title.error());
        tray.handle->setTitle(*title);
        call.resolver->resolve(nullptr);
    });
    addTrayCommand("set_visible", [](Invocation& call, PageTray& tray, ResourceTable&) {
        auto visible = arg<bool>(call, "visible");
        if (!visible) return call.resolver->reject(visible.error());
        tray.handle->setVisible(*visible);
        call.resolver->resolve(nullptr);
    });
    addTrayCommand("set_temp_dir_path", [](Invocation& call, PageTray& tray, ResourceTable&) {
        auto path = optionalArg<std::string>(call, "path");
        if (!path) return call.resolver->reject(path.error());
        if (auto checked = checkIconFolder(call, "path", *path); !checked) return call.resolver->reject(checked.error());
        tray.handle->setIconDirectory(*path);
        call.resolver->resolve(nullptr);
    });
    // Template icons and the left-click choice have no counterpart here.
    addTrayCommand("set_icon_as_template", [](Invocation& call, PageTray&, ResourceTable&) {
        // Still decoded, so a missing or mistyped flag is rejected as in the other commands,
        // though nothing is stored.
        auto asTemplate = arg<bool>(call, "asTemplate");
        if (!asTemplate) return call.resolver->reject(asTemplate.error());
        call.resolver->resolve(nullptr);
    });
    addTrayCommand("set_show_menu_on_left_click", [](Invocation& call, PageTray&, ResourceTable&) {
        auto onLeft = arg<bool>(call, "onLeft");
        if (!onLeft) return call.resolver->reject(onLeft.error());
        call.resolver->resolve(nullptr);
    });
}

// Wraps an action on one icon as a main-thread command. An unknown id, or one naming another type
// of resource, is rejected before the action runs; from then on the action must answer the call
// itself. The local shared reference keeps the PageTray alive until the action returns.
void TrayService::addTrayCommand(std::string name, TrayAction action) {
    addCommand(std::move(name), RunsOn::MainThread, [this, action](Invocation& call) {
        auto rid = arg<std::uint32_t>(call, "rid");
        if (!rid) return call.resolver->reject(rid.error());
        auto table = callerResourcesFor(host(), call, *rid);
        if (!table) return call.resolver->reject(table.error());
        auto tray = (*table)->get<PageTray>(*rid);
        if (!tray) return call.resolver->reject(tray.error());
        action(call, **tray, **table);
    });
}

// Finds the icons with this tray id that the given webview can still name, oldest first. `table`
// has to be that webview's own, as the resource ids are looked up in it.
std::vector<std::shared_ptr<TrayService::PageTray>> TrayService::pageTrays(const std::string& webview,
                                                                         const ResourceTable& table,
                                                                         const std::string& id) {
    // Dead entries are swept at lookup, not at closing, so made_ may hold some in between.
    std::erase_if(made_, [](const Made& made) { return made.tray.expired(); });
    std::vector<std::shared_ptr<PageTray>> found;
    for (const auto& made : made_) {
        auto tray = made.tray.lock();
        // The webview is compared as well as the id: two pages may each have an icon called
        // "main", and neither finds the other's.
        if (!tray || made.webview != webview || tray->handle->trayId() != id) continue;
        // Only what the page can still name: an icon being closed is gone.
        if (table.get<PageTray>(tray->rid)) found.push_back(std::move(tray));
    }
    return found;
}

}  // namespace kivo
