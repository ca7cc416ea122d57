// Tray icons through the application-indicator library, which is loaded at
// run time: it is optional on desktops, and whichever of its two flavours is
// installed will do. The shell's own icons and the page's share this one
// loader. Main thread only.
//
//   auto icon = IndicatorTray::create("chat.kivo.desktop", "main");
//   if (!icon) return std::move(icon).takeError();
//   (*icon)->setIcon(image);
//   (*icon)->setVisible(true);
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "core/gobject_ptr.h"
#include "core/tray.h"
#include "core/tray_registration_repair.h"

namespace kivo {

// Takes a new GTK menu (gtk_menu_new, still floating) into a handle that
// holds its one reference, as tray icons and their menus keep it: when the
// last copy goes, the menu is destroyed (so that it leaves the screen and
// its attach widget) and released.
std::shared_ptr<GtkWidget> sinkMenu(GtkWidget* menu);

// Loads the library on first use; a failure lists each candidate's load error
// in order, one per line.
Status loadIndicatorLibrary();

class IndicatorTray final : public TrayHandle {
public:
    // An icon without image or menu, for the application `identifier`, under
    // the tray id pages know it by. It appears with setVisible(true), once
    // what it shows is set, so that hosts read it complete.
    static Result<std::shared_ptr<IndicatorTray>> create(const std::string& identifier, std::string trayId);
    ~IndicatorTray() override;

    const std::string& trayId() const override { return trayId_; }
    Status setIcon(const std::optional<RgbaImage>& image) override;
    void setIconDirectory(const std::optional<std::string>& directory) override;
    void setTitle(const std::optional<std::string>& title) override;
    // The indicator shows no tooltip; it is kept for nothing to read.
    void setTooltip(const std::optional<std::string>& tooltip) override { tooltip_ = tooltip; }
    void setMenu(std::shared_ptr<GtkWidget> menu) override;
    void setVisible(bool visible) override;

private:
    IndicatorTray() = default;
    void removeIconFile();

    std::string identifier_;
    std::string trayId_;
    GObjectPtr<GObject> indicator_;  // an AppIndicator
    gulong connectionHandler_ = 0;
    std::shared_ptr<TrayRegistration> registration_;
    std::shared_ptr<GtkWidget> menu_;
    // The image file the status-notifier host reads, in the app's icon folder
    // ($XDG_RUNTIME_DIR, else the cache folder, then the identifier and
    // "tray-icons"); empty for none.
    std::string iconFile_;
    std::optional<std::string> iconDirectory_;
    std::optional<std::string> tooltip_;
};

}  // namespace kivo
