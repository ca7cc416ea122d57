// A menu presenter without GTK for the menu and tray service tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/services/menu_service.h"

namespace kivo::testing {

// Records what the service asks of GTK, and clicks items as a user would.
class FakePresenter final : public MenuPresenter {
public:
    struct Popup {
        std::string menuId;
        std::string window;
        std::optional<MenuPosition> at;
    };
    std::vector<Popup> popups;
    std::vector<std::pair<std::string, std::string>> windowMenus;  // window, menu id ("" for none)
    std::vector<std::string> performed;
    int changes = 0;
    Activation activation;

    void onActivation(Activation a) override { activation = std::move(a); }
    Status popup(const std::shared_ptr<MenuNode>& menu, Window& window, std::optional<MenuPosition> at) override {
        popups.push_back({menu->id, window.label(), at});
        return {};
    }
    Status setWindowMenu(Window& window, const std::shared_ptr<MenuNode>& menu) override {
        windowMenus.emplace_back(window.label(), menu ? menu->id : "");
        return {};
    }
    std::shared_ptr<GtkWidget> trayMenu(const std::shared_ptr<MenuNode>&) override { return nullptr; }
    void menusChanged() override { ++changes; }
    void perform(const MenuNode& item, Window& window) override {
        performed.push_back(item.text + "@" + window.label());
    }
};

}  // namespace kivo::testing
