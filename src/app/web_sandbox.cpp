#include "app/web_sandbox.h"

#include <glib.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <optional>

#include "common/user_dirs.h"

namespace kivo {

namespace {

void pinEngineCacheDirectory(const std::string& identifier) {
    auto base = userCacheDirectory();
    if (!base) return;
    const std::string folder = joinPath(joinPath(*base, identifier), "web-engine");
    if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return;  // the engine then keeps its default
    std::optional<std::string> original;
    if (const char* value = std::getenv("XDG_CACHE_HOME")) original = value;
    setenv("XDG_CACHE_HOME", folder.c_str(), 1);
    (void)g_get_user_cache_dir();  // GLib keeps the first answer for the life of the process
    if (original)
        setenv("XDG_CACHE_HOME", original->c_str(), 1);
    else
        unsetenv("XDG_CACHE_HOME");
}

}  // namespace

void prepareWebProcessSandbox(const std::string& identifier) {
    unsetenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS");
    pinEngineCacheDirectory(identifier);
}

void confineWebProcesses(WebKitWebContext* context) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    // The media engine's plugin registry, read-only: without it each web
    // process would search every plugin again the first time it plays a
    // sound. The web process looks for it where the environment says, which
    // is the user's real cache folder.
    if (auto cache = userCacheDirectory()) {
        const std::string registry = joinPath(*cache, "gstreamer-1.0");
        if (g_file_test(registry.c_str(), G_FILE_TEST_IS_DIR))
            webkit_web_context_add_path_to_sandbox(context, registry.c_str(), TRUE);
    }
}

}  // namespace kivo
