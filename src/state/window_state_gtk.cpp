/*
 * Builds the service's window hooks on GTK, turning each geometry report into separate resize and
 * move changes; `env` keeps its default.
 */
#include "state/window_state_gtk.h"

#include <utility>

#include "core/window_controls_gtk.h"

namespace kivo {

WindowStateSeams gtkWindowStateSeams() {
    WindowStateSeams seams;
    seams.controls = gtkWindowControls();
    seams.follow = [](const std::shared_ptr<Window>& window, std::function<void(const WindowChange&)> onChange) {
        gtkControlsOf(window)->followGeometry([onChange = std::move(onChange)](const GeometryChange& change) {
            // A report with both size and position calls `onChange` twice, resize first, each time
            // with the other field value-initialised.
            if (change.size) onChange({WindowChange::Kind::Resized, {}, *change.size});
            if (change.position) onChange({WindowChange::Kind::Moved, *change.position, {}});
        });
    };
    return seams;
}

}  // namespace kivo
