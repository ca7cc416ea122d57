#include "state/window_state_service.h"

#include <glib.h>

#include <utility>

#include "common/file_io.h"
#include "core/arguments.h"
#include "core/main_thread.h"
#include "core/window.h"

namespace kivo {

struct WindowStateService::WriteTask {
    std::string path;
    std::string text;
    std::uint64_t sequence = 0;
    std::shared_ptr<Resolver> resolver;
};

namespace {

Result<std::uint32_t> flagsArgument(const Invocation& call) {
    auto flags = optionalArg<std::uint32_t>(call, "flags");
    if (!flags) return std::move(flags).takeError();
    return checkStateFlags(*flags);
}

}  // namespace

WindowStateService::WindowStateService(WindowStateSeams seams, WindowStateSettings settings)
    : Service("window-state"), seams_(std::move(seams)), settings_(std::move(settings)) {
    addCommand("save_window_state", RunsOn::MainThread, [this](Invocation& call) {
        auto flags = flagsArgument(call);
        if (!flags) return call.resolver->reject(flags.error());
        auto path = statePath();
        if (!path) return call.resolver->reject(path.error());
        auto text = refreshAndSnapshot(*flags);
        if (!text) return call.resolver->reject(text.error());
        // The write waits for the disk; the main thread does not.
        if (!writer_) writer_ = g_thread_pool_new(&WindowStateService::runWriteTask, this, 1, FALSE, nullptr);
        auto* task = new WriteTask{std::move(*path), std::move(*text), ++snapshots_, call.resolver};
        g_thread_pool_push(writer_, task, nullptr);
    });

    addCommand("restore_state", RunsOn::MainThread, [this](Invocation& call) {
        auto label = arg<std::string>(call, "label");
        if (!label) return call.resolver->reject(label.error());
        auto flags = flagsArgument(call);
        if (!flags) return call.resolver->reject(flags.error());
        auto controls = controlsOf(*label);
        if (!controls) return call.resolver->reject("Couldn't find window with label: " + *label);
        std::lock_guard guard(restoreGuard_);
        std::lock_guard lock(tableMutex_);
        if (auto applied = applyWindowState(table_, *label, *controls, *flags); !applied)
            return call.resolver->reject(applied.error());
        call.resolver->resolve(nullptr);
    });

    addCommand("filename", RunsOn::MainThread,
               [this](Invocation& call) { call.resolver->resolve(settings_.fileName); });
}

WindowStateService::~WindowStateService() {
    // Saves already asked for still reach the disk.
    if (writer_) g_thread_pool_free(writer_, FALSE, TRUE);
}

Result<std::string> WindowStateService::statePath() const {
    auto config = userConfigDirectory(seams_.env);
    if (!config) return makeError("unknown path");
    return joinPath(joinPath(*config, host().identity().identifier), settings_.fileName);
}

namespace {

// A record takes about 250 bytes, so this holds thousands of windows' and
// no file of ours comes near it; a larger one is ignored like any other file
// that is not ours to read.
constexpr std::size_t kMaxStateFileBytes = 4u << 20;

}  // namespace

Status WindowStateService::start(const nlohmann::json& /*section*/) {
    // Whatever keeps the file from being read leaves no saved state; the
    // windows then open as configured.
    auto path = statePath();
    if (!path) return {};
    auto text = readRegularFile(*path, kMaxStateFileBytes);
    if (!text) return {};
    if (auto table = parseWindowStateFile(*text)) {
        std::lock_guard lock(tableMutex_);
        table_ = std::move(*table);
    }
    return {};
}

std::shared_ptr<WindowControls> WindowStateService::controlsOf(const std::string& label) const {
    auto window = host().window(label);
    if (!window || !seams_.controls) return nullptr;
    auto controls = seams_.controls(window);
    if (!controls || !controls->exists()) return nullptr;
    return controls;
}

void WindowStateService::onWindowCreated(const std::string& label) {
    if (settings_.neverTracked.contains(label)) return;
    auto window = host().window(label);
    auto controls = controlsOf(label);
    if (!window || !controls) return;
    {
        std::lock_guard guard(restoreGuard_);
        std::lock_guard lock(tableMutex_);
        // A window that cannot take its record still opens, as configured.
        const bool restored = !settings_.notRestored.contains(label);
        if (restored) (void)applyWindowState(table_, label, *controls, settings_.defaultFlags);
        const WindowStateRecord& record = table_.try_emplace(label).first->second;
        // A record the window opens maximised from holds the maximised
        // place, and its prev_x and prev_y the place to return to.
        atMaximizedPlace_[label] =
            restored && (settings_.defaultFlags & SavedStateFlags::Maximized) && record.maximized;
    }
    if (seams_.follow)
        seams_.follow(window, [this, label](const WindowChange& change) { onWindowChange(label, change); });
    // Asked only once every handler before it let the close go ahead, so
    // the window is really closing: its last geometry is kept for the save
    // at exit, which no longer finds the window.
    window->addCloseRequestHandler([this, label] {
        if (auto closing = controlsOf(label)) {
            std::lock_guard lock(tableMutex_);
            if (auto record = table_.find(label); record != table_.end())
                (void)updateWindowState(record->second, *closing, settings_.defaultFlags);
        }
        return false;
    });
}

void WindowStateService::onWindowChange(const std::string& label, const WindowChange& change) {
    const bool moved = change.kind == WindowChange::Kind::Moved;
    if (!(settings_.defaultFlags & (moved ? SavedStateFlags::Position : SavedStateFlags::Size))) return;
    if (restoreGuard_.held()) return;
    auto controls = controlsOf(label);
    if (!controls) return;
    const auto minimized = controls->isMinimized();
    const auto maximized = controls->isMaximized();
    if (!minimized || !maximized) return;
    std::lock_guard lock(tableMutex_);
    auto record = table_.find(label);
    if (record == table_.end()) return;
    if (moved)
        recordWindowMove(record->second, change.position, *minimized, *maximized, atMaximizedPlace_[label]);
    else
        recordWindowResize(record->second, change.size, *minimized, *maximized);
}

Result<std::string> WindowStateService::refreshAndSnapshot(std::uint32_t flags) {
    std::lock_guard lock(tableMutex_);
    // GTK is only reachable from the main thread; an exit that happens
    // elsewhere writes the records as they were last followed.
    if (onMainThread()) {
        for (auto& [label, record] : table_) {
            auto controls = controlsOf(label);
            if (!controls) continue;  // a closed window keeps what it had
            if (auto updated = updateWindowState(record, *controls, flags); !updated)
                return std::move(updated).takeError();
        }
    }
    return serializeWindowStateFile(table_);
}

Status WindowStateService::writeSnapshot(const std::string& path, const std::string& text, std::uint64_t sequence) {
    std::lock_guard lock(fileMutex_);
    if (sequence <= written_) return {};
    auto written = writeFileAtomically(path, text);
    if (written) written_ = sequence;
    return written;
}

void WindowStateService::runWriteTask(void* data, void* self) {
    std::unique_ptr<WriteTask> task(static_cast<WriteTask*>(data));
    auto* service = static_cast<WindowStateService*>(self);
    if (auto written = service->writeSnapshot(task->path, task->text, task->sequence); !written)
        task->resolver->reject(written.error());
    else
        task->resolver->resolve(nullptr);
}

void WindowStateService::onEvent(const AppEvent& event) {
    if (event.kind != AppEventKind::Exit) return;
    // Failures here have nobody to tell; the previous file then stays.
    auto path = statePath();
    if (!path) return;
    auto text = refreshAndSnapshot(settings_.defaultFlags);
    if (!text) return;
    (void)writeSnapshot(*path, *text, ++snapshots_);
}

}  // namespace kivo
