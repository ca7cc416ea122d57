// The "tray" service: tray icons the page builds, with an image, a title and
// a menu made through the "menu" service; the page may also address the
// shell's own icon "main" through get_by_id. The icons live in the calling
// web view's resource table and go with it.
//
// Every command runs on the main thread, where tray icons live. Icons are
// made through a TrayFactory (the indicator library in the program, a fake
// in tests). The indicator library reports no clicks, hovers or moves on the
// icon itself, so the `handler` channel of an icon gets no events here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/service.h"
#include "core/tray.h"

namespace kivo {

// A new icon under the tray id `trayId`; the service shows it once its
// options are set.
using TrayFactory = std::function<Result<std::shared_ptr<TrayHandle>>(const std::string& trayId)>;

class TrayService : public Service {
public:
    explicit TrayService(TrayFactory factory);

private:
    struct PageTray;
    // The caller's table comes along for the arguments that name other
    // resources (an icon image, a menu).
    using TrayAction = std::function<void(Invocation&, PageTray&, ResourceTable&)>;
    // A command on the icon `rid` names.
    void addTrayCommand(std::string name, TrayAction action);
    // The page's icons (and wrappers of the shell's) with tray id `id` that
    // `table`, the web view's, still holds.
    std::vector<std::shared_ptr<PageTray>> pageTrays(const std::string& webview, const ResourceTable& table,
                                                     const std::string& id);

    TrayFactory factory_;
    struct Made {
        std::string webview;
        std::weak_ptr<PageTray> tray;
    };
    std::vector<Made> made_;
};

}  // namespace kivo
