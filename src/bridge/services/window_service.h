// The "window" service: the page reads and steers its window (or another one,
// named by `label`): geometry in physical pixels, monitors, state flags,
// title, theme, showing and focusing, and the launcher's badge count.
//
// Every command is main-thread window work that answers at once, so they all
// run on the main thread. Windows are read and steered through their
// controls (core/window_controls.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/services/launcher_badge.h"
#include "core/service.h"
#include "core/window_controls.h"
#include "core/window_controls_gtk.h"

namespace kivo {

class WindowService : public Service {
public:
    explicit WindowService(LauncherBadge badge = unityLauncherBadge(),
                           WindowControlsFor controlsFor = gtkWindowControls());

    // Drag regions of the page move or maximise the window.
    std::string pageScript() const override;

    // What a command does to its target window; its value is the answer. The
    // answer keeps its members in the order written ({x, y}, {width, height}),
    // the order pages print and destructure them in.
    using Action = std::function<Result<nlohmann::ordered_json>(WindowControls&)>;

private:
    // The window `label` names, or the calling page's own when it is absent or
    // empty; an answer of "window not found" when there is no such window.
    Result<std::shared_ptr<Window>> targetWindow(const Invocation& call) const;

    // Acts on the target window and answers the call with the outcome.
    // Commands read their other arguments first, so a malformed call gets
    // its argument error whichever window it names.
    void actOnTarget(Invocation& call, const Action& action) const;
    // A command whose only argument is `label`.
    void addWindowCommand(std::string name, Action action);

    LauncherBadge badge_;
    WindowControlsFor controlsFor_;
};

}  // namespace kivo
