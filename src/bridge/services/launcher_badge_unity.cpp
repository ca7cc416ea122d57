#include "bridge/services/launcher_badge.h"

#include <dlfcn.h>
#include <glib-object.h>

#include "core/gobject_ptr.h"

namespace kivo {

namespace {

// libunity's launcher entry, an opaque GObject.
struct UnityLauncherEntry;

struct UnityLibrary {
    // Returns a new reference to the library's one entry for that id.
    UnityLauncherEntry* (*entryForDesktopId)(const char* desktopId) = nullptr;
    void (*setCount)(UnityLauncherEntry* entry, gint64 count) = nullptr;
    void (*setCountVisible)(UnityLauncherEntry* entry, gboolean visible) = nullptr;
};

// The badge is a nicety of some desktops, so the library is optional: it is
// looked up at run time under the sonames distributions have shipped, and
// stays loaded for the rest of the process once found (its entries announce
// themselves on the session bus and must outlive every call).
std::optional<UnityLibrary> loadUnity() {
    for (const char* file : {"libunity.so.4", "libunity.so.6", "libunity.so.9"}) {
        void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (!handle) continue;
        UnityLibrary library;
        library.entryForDesktopId = reinterpret_cast<decltype(library.entryForDesktopId)>(
            dlsym(handle, "unity_launcher_entry_get_for_desktop_id"));
        library.setCount =
            reinterpret_cast<decltype(library.setCount)>(dlsym(handle, "unity_launcher_entry_set_count"));
        library.setCountVisible = reinterpret_cast<decltype(library.setCountVisible)>(
            dlsym(handle, "unity_launcher_entry_set_count_visible"));
        if (library.entryForDesktopId && library.setCount && library.setCountVisible) return library;
        // Nothing of it has been called yet, so it can go again.
        dlclose(handle);
    }
    return std::nullopt;
}

const std::optional<UnityLibrary>& unityLibrary() {
    static const std::optional<UnityLibrary> library = loadUnity();
    return library;
}

void unityBadge(const std::string& desktopId, std::optional<std::int64_t> count) {
    const auto& library = unityLibrary();
    if (!library) return;
    GObjectPtr<UnityLauncherEntry> entry(library->entryForDesktopId(desktopId.c_str()));
    if (!entry) return;
    if (count) library->setCount(entry.get(), *count);
    library->setCountVisible(entry.get(), count.has_value());
}

}  // namespace

LauncherBadge unityLauncherBadge() { return unityBadge; }

}  // namespace kivo
