// The "menu" service: the page builds native menus and items (plain, check,
// icon, submenu and predefined ones), changes them, pops a menu up as a
// context menu or sets it as a window's menu bar. Clicks on an item go to the
// page channel it was made with and to the application's menu listeners.
//
// Every command runs on the main thread: the nodes are main-thread data and
// each change is passed straight on to the GTK menus showing them. The GTK
// side sits behind MenuPresenter (bridge/services/menu_gtk.h builds the real one), so
// the command table is tested without a display.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/services/menu_model.h"
#include "core/service.h"
#include "core/window.h"

typedef struct _GtkWidget GtkWidget;

namespace kivo {

// A point inside a window's content where a context menu opens.
struct MenuPosition {
    double x = 0;
    double y = 0;
    bool logical = false;  // physical pixels unless the page said Logical
};

// Shows menu nodes as GTK menus. Main thread.
class MenuPresenter {
public:
    virtual ~MenuPresenter() = default;

    // The user chose `item` in a menu shown for window `windowLabel` (empty for
    // a tray menu).
    using Activation = std::function<void(const std::shared_ptr<MenuNode>& item, const std::string& windowLabel)>;
    virtual void onActivation(Activation activation) = 0;

    // Opens `menu` as a context menu over `window`, at `at` or at the pointer.
    virtual Status popup(const std::shared_ptr<MenuNode>& menu, Window& window, std::optional<MenuPosition> at) = 0;
    // Makes `menu` the window's menu bar; null takes the bar away.
    virtual Status setWindowMenu(Window& window, const std::shared_ptr<MenuNode>& menu) = 0;
    // A GTK menu that shows `menu` and follows its changes, for a tray icon;
    // it lives as long as the returned handle.
    virtual std::shared_ptr<GtkWidget> trayMenu(const std::shared_ptr<MenuNode>& menu) = 0;
    // Some node changed: every menu shown follows.
    virtual void menusChanged() = 0;
    // Carries out a predefined item's action on `window` (copy, close, ...).
    virtual void perform(const MenuNode& item, Window& window) = 0;
};

class MenuService : public Service {
public:
    explicit MenuService(std::unique_ptr<MenuPresenter> presenter);

    // The presenter, for the tray service's menus.
    MenuPresenter& presenter() { return *presenter_; }

private:
    // A command on the node `rid` names with `kind`; kinds outside `kinds`
    // get "Unexpected menu kind".
    using NodeAction = std::function<void(Invocation&, const std::shared_ptr<MenuNode>&, ResourceTable&)>;
    void addNodeCommand(std::string name, std::vector<MenuKind> kinds, NodeAction action);
    // A command on a menu or submenu.
    void addContainerCommand(std::string name, NodeAction action);
    MenuBuildContext buildContext(ResourceTable& table, std::optional<PageChannel> handler) const;
    void activated(const std::shared_ptr<MenuNode>& item, const std::string& windowLabel);
    // Sets `menu` as the menu of the window `label`; the previous one's reference or null.
    Result<nlohmann::json> setWindowMenu(const std::string& label, const std::shared_ptr<MenuNode>& menu,
                                         ResourceTable& table);

    std::unique_ptr<MenuPresenter> presenter_;
    std::map<std::string, std::shared_ptr<MenuNode>, std::less<>> windowMenus_;
    std::shared_ptr<MenuNode> appMenu_;
};

}  // namespace kivo
