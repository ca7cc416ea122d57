// The "window-state" service: every window comes back with the geometry and
// appearance it had. The records are read from the state file when the
// service starts, carried onto each window when it is created, kept up to
// date from the window's moves, resizes and close request, and written back
// at exit or when the page asks.
//
// Commands run on the main thread, where the windows are; the file is
// written on a writer thread of its own, one save after the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/user_dirs.h"
#include "core/service.h"
#include "state/window_state.h"

typedef struct _GThreadPool GThreadPool;

namespace kivo {

class Window;

struct WindowStateSettings {
    std::string fileName = ".window-state.json";
    std::uint32_t defaultFlags = SavedStateFlags::All;
    std::set<std::string, std::less<>> neverTracked;  // labels left alone entirely
    std::set<std::string, std::less<>> notRestored;   // followed and saved, not restored at creation
};

// What the service needs of the window system, so it runs without a display
// in tests. Main thread only.
struct WindowStateSeams {
    // The controls of a window (null when it cannot be controlled).
    WindowControlsFor controls;
    // Reports the window's moves and resizes to `onChange` while it exists.
    std::function<void(const std::shared_ptr<Window>&, std::function<void(const WindowChange&)> onChange)> follow;
    // The environment that places the configuration directory.
    EnvLookup env = processEnvironment();
};

// Held while a record is carried onto a window, so that the moves and
// resizes that causes are not taken for the user's. Locked before the
// table's mutex when both are needed.
class RestoreGuard {
public:
    void lock() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() {
        held_ = false;
        mutex_.unlock();
    }
    // The probe of the move and resize handlers, which must never wait.
    bool held() const { return held_; }

private:
    std::mutex mutex_;
    std::atomic<bool> held_ = false;
};

class WindowStateService : public Service {
public:
    explicit WindowStateService(WindowStateSeams seams, WindowStateSettings settings = {});
    ~WindowStateService() override;

    Status start(const nlohmann::json& section) override;  // reads the file
    void onWindowCreated(const std::string& label) override;
    void onEvent(const AppEvent& event) override;  // saves at exit

    // The state file: the user's configuration directory, the application
    // identifier, the file name; "unknown path" without a home.
    Result<std::string> statePath() const;

private:
    struct WriteTask;

    std::shared_ptr<WindowControls> controlsOf(const std::string& label) const;
    void onWindowChange(const std::string& label, const WindowChange& change);
    // Brings the records of open windows up to date with `flags` and returns
    // the file text; the first failing window read ends it.
    Result<std::string> refreshAndSnapshot(std::uint32_t flags);
    // Writes `text` unless a later snapshot was written already, which holds
    // everything this one does.
    Status writeSnapshot(const std::string& path, const std::string& text, std::uint64_t sequence);
    static void runWriteTask(void* task, void* service);

    WindowStateSeams seams_;
    WindowStateSettings settings_;

    RestoreGuard restoreGuard_;
    std::mutex tableMutex_;
    WindowStateTable table_;
    // By label: whether the record's x and y are a maximised window's
    // place; under tableMutex_.
    std::map<std::string, bool, std::less<>> atMaximizedPlace_;

    std::atomic<std::uint64_t> snapshots_ = 0;
    std::mutex fileMutex_;         // one writer of the file at a time
    std::uint64_t written_ = 0;    // the newest snapshot on disk; under fileMutex_
    GThreadPool* writer_ = nullptr;
};

}  // namespace kivo
