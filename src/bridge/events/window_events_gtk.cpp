#include "bridge/events/window_events.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <vector>

#include "core/gobject_ptr.h"
#include "core/main_thread.h"
#include "core/window.h"
#include "core/window_controls_gtk.h"
#include "bridge/transport/page_bridge.h"

namespace kivo {

namespace {

// State shared by one window's signal handlers; freed with the window.
struct WindowEvents {
    PageBridge* bridge = nullptr;
    std::string label;
    // Lives no longer than the window's GTK object, whose destruction ends
    // every handler here.
    std::shared_ptr<WindowControls> controls;
    std::function<void()> onDestroyed;
    // The last scale factor seen. It converts drag coordinates and filters out notifications that
    // change nothing.
    int scale = 1;

    // File drag and drop as the web view sees it. GTK reports a leave right
    // before a drop, so a leave is only reported once it is clear no drop
    // follows.
    bool dragInside = false;
    // True from the first motion until the paths arrive. No drag-over is emitted meanwhile, so a
    // page gets drag-enter first.
    bool enterPending = false;
    // Set by the drop signal and cleared once the drop's data has arrived, so a pending leave
    // check stays quiet in between.
    bool dropping = false;
    std::pair<int, int> dragPosition{0, 0};
    // The idle that settles a leave. It points at this state, so it must
    // not outlive it: a window destroyed mid-drag removes it.
    guint leaveIdle = 0;

    WindowEvents() = default;
    WindowEvents(const WindowEvents&) = delete;
    WindowEvents& operator=(const WindowEvents&) = delete;
    ~WindowEvents() {
        if (leaveIdle) g_source_remove(leaveIdle);
    }

    void emitToWindow(const char* name, const nlohmann::json& payload) {
        (void)bridge->emit(name, payload, EventAddressee::window(label));
    }
    void emitDrag(const char* name, const nlohmann::json& payload) {
        (void)bridge->emit(name, payload, EventAddressee::anyLabel(label));
    }
    // The position is kept in GTK's logical units and scaled on output: (10, 20) at scale 2 is
    // reported as x 20, y 40.
    nlohmann::json dragPositionJson() const {
        return {{"x", dragPosition.first * scale}, {"y", dragPosition.second * scale}};
    }
};

gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowEvents*>(data)->emitToWindow("lumen://focus", nullptr);
    // FALSE lets GTK go on with its own focus handling.
    return FALSE;
}

gboolean onFocusOut(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<WindowEvents*>(data)->emitToWindow("lumen://blur", nullptr);
    return FALSE;
}

void onScaleFactor(GObject*, GParamSpec*, gpointer data) {
    auto* state = static_cast<WindowEvents*>(data);
    const auto scale = state->controls->scaleFactor();
    if (!scale || *scale == state->scale) return;
    // Stored before the size is read, so later drag positions use the new scale even if the size
    // is unavailable and no event goes out.
    state->scale = *scale;
    const auto size = state->controls->innerSize();
    if (!size) return;
    state->emitToWindow("lumen://scale-change", {{"scaleFactor", static_cast<double>(*scale)},
                                                 {"size", {{"width", size->width}, {"height", size->height}}}});
}

gboolean onDragMotion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    auto* state = static_cast<WindowEvents*>(data);
    state->dragPosition = {x, y};
    if (!state->dragInside) {
        // The paths arrive with the drag data the web view asks for next.
        state->dragInside = true;
        state->enterPending = true;
    } else if (!state->enterPending) {
        state->emitDrag("lumen://drag-over", {{"position", state->dragPositionJson()}});
    }
    // FALSE leaves the drag to the web view's own handler, which this one only observes.
    return FALSE;
}

void onDragLeave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* state = static_cast<WindowEvents*>(data);
    // One pending check answers any number of leaves before it runs.
    if (state->leaveIdle) return;
    state->leaveIdle = g_idle_add(
        +[](gpointer data) -> gboolean {
            auto* state = static_cast<WindowEvents*>(data);
            // Returning G_SOURCE_REMOVE ends this source, so its id is cleared first. Otherwise
            // the destructor would try to remove a source that no longer exists, and later leaves
            // would be ignored.
            state->leaveIdle = 0;
            // While dropping is set, the drop's data is still on its way. If dragInside is already
            // false, the drop was reported before this idle ran. Neither case is a leave.
            if (!state->dropping && state->dragInside) {
                state->dragInside = false;
                state->enterPending = false;
                state->emitDrag("lumen://drag-leave", nullptr);
            }
            return G_SOURCE_REMOVE;
        },
        state);
}

gboolean onDragDrop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
    auto* state = static_cast<WindowEvents*>(data);
    state->dropping = true;
    state->dragPosition = {x, y};
    return FALSE;
}

void onDragDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint,
                        gpointer data) {
    auto* state = static_cast<WindowEvents*>(data);
    nlohmann::json paths = nlohmann::json::array();
    // A selection without URIs gives null, which leaves an empty array, and the enter or drop is
    // still reported.
    if (GStrvPtr uris{gtk_selection_data_get_uris(selection)}) {
        for (gchar** uri = uris.get(); *uri; ++uri) {
            // The conversion yields null for a URI that is not a local file, such as an http one,
            // and that entry is skipped.
            GCharPtr path(g_filename_from_uri(*uri, nullptr, nullptr));
            if (path) paths.push_back(path.get());
        }
    }
    // The drop is tested first, so data arriving with both flags set yields only drag-drop, with
    // no drag-enter before it. Data that arrives with neither flag set emits nothing.
    if (state->dropping) {
        state->emitDrag("lumen://drag-drop", {{"paths", paths}, {"position", state->dragPositionJson()}});
        state->dropping = false;
        state->dragInside = false;
        state->enterPending = false;
    } else if (state->enterPending) {
        state->enterPending = false;
        state->emitDrag("lumen://drag-enter", {{"paths", paths}, {"position", state->dragPositionJson()}});
    }
}

void onDestroy(GtkWidget*, gpointer data) {
    auto* state = static_cast<WindowEvents*>(data);
    // Emitted before the callback, which may tear down what the bridge needs to reach listeners of
    // this window.
    state->emitToWindow("lumen://destroyed", nullptr);
    if (state->onDestroyed) state->onDestroyed();
}

void freeState(gpointer data, GClosure*) { delete static_cast<WindowEvents*>(data); }

}  // namespace

void connectWindowEvents(PageBridge& bridge, Window& window, std::function<void()> onDestroyed) {
    GtkWidget* widget = window.gtkWindow();
    // Without a GTK window nothing is connected, not even the close request handler, and
    // onDestroyed will not run.
    if (!widget) return;
    auto* state = new WindowEvents{};
    state->bridge = &bridge;
    state->label = window.label();
    // The window outlives its GTK object, which these controls serve.
    state->controls = gtkControlsOf(std::shared_ptr<Window>(std::shared_ptr<Window>(), &window));
    state->onDestroyed = std::move(onDestroyed);
    const auto scale = state->controls->scaleFactor();
    state->scale = scale ? *scale : 1;

    // freeState runs when this closure is finalized, after onDestroy has finished with the state.
    // The other connections pass the same pointer without a destroy notifier, so it is deleted
    // exactly once.
    g_signal_connect_data(widget, "destroy", G_CALLBACK(onDestroy), state, freeState, GConnectFlags(0));
    state->controls->followGeometry([state](const GeometryChange& change) {
        if (change.size)
            state->emitToWindow("lumen://resize", {{"width", change.size->width}, {"height", change.size->height}});
        if (change.position) state->emitToWindow("lumen://move", {{"x", change.position->x}, {"y", change.position->y}});
    });
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(onFocusIn), state);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(onFocusOut), state);
    g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(onScaleFactor), state);
    followTheme(*state->controls,
                [state](const std::string& theme) { state->emitToWindow("lumen://theme-changed", theme); });
    if (auto* view = GTK_WIDGET(window.webView())) {
        g_signal_connect(view, "drag-motion", G_CALLBACK(onDragMotion), state);
        g_signal_connect(view, "drag-leave", G_CALLBACK(onDragLeave), state);
        g_signal_connect(view, "drag-drop", G_CALLBACK(onDragDrop), state);
        g_signal_connect(view, "drag-data-received", G_CALLBACK(onDragDataReceived), state);
    }

    // Closing: cancelled while a page listens for the request on this
    // window; the event is emitted either way.
    const std::string label = window.label();
    window.addCloseRequestHandler([&bridge, label] {
        // Asked before the event is sent, so the answer reflects the listeners present when the
        // request came in. A listener registered for Any hears the event but does not hold the
        // window open.
        const bool listened = bridge.listeners().hasListener("lumen://close-requested", [&](const EventAddressee& t) {
            return (t.kind == EventAddressee::Kind::Window || t.kind == EventAddressee::Kind::WebviewWindow) &&
                   t.label == label;
        });
        (void)bridge.emit("lumen://close-requested", nullptr, EventAddressee::window(label));
        return listened;
    });
}

}  // namespace kivo
