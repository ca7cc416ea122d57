// A tray icon as services see it: the shell's own icons and the ones the
// page builds alike. Main thread only; the indicator-library implementation
// is core/tray_indicator.h.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "core/settings.h"

typedef struct _GtkWidget GtkWidget;

namespace kivo {

class TrayHandle {
public:
    virtual ~TrayHandle() = default;

    virtual const std::string& trayId() const = 0;
    // Null takes the image away. An image that cannot be handed to the
    // status-notifier host fails with the reason.
    virtual Status setIcon(const std::optional<RgbaImage>& image) = 0;
    // The sub-folder (a relative path of plain names) of the app's icon
    // folder where image files for the host are written; none for the icon
    // folder itself.
    virtual void setIconDirectory(const std::optional<std::string>& directory) = 0;
    virtual void setTitle(const std::optional<std::string>& title) = 0;
    virtual void setTooltip(const std::optional<std::string>& tooltip) = 0;
    // A GTK menu the icon opens; null for none. The icon keeps the handle.
    virtual void setMenu(std::shared_ptr<GtkWidget> menu) = 0;
    // The first setVisible(true) puts a new icon on the bus.
    virtual void setVisible(bool visible) = 0;
};

}  // namespace kivo
