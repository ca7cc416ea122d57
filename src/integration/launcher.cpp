#include "integration/launcher.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/gobject_ptr.h"

namespace kivo {

namespace {

// GLib reports a failed start as its own error code; the page gets the
// operating system's text for the errno behind it.
std::string startErrorText(const GError* error) {
    if (error->domain != G_SPAWN_ERROR) return error->message;
    switch (error->code) {
        case G_SPAWN_ERROR_ACCES: return std::strerror(EACCES);
        case G_SPAWN_ERROR_PERM: return std::strerror(EPERM);
        case G_SPAWN_ERROR_TOO_BIG: return std::strerror(E2BIG);
        case G_SPAWN_ERROR_NOEXEC: return std::strerror(ENOEXEC);
        case G_SPAWN_ERROR_NAMETOOLONG: return std::strerror(ENAMETOOLONG);
        case G_SPAWN_ERROR_NOENT: return std::strerror(ENOENT);
        case G_SPAWN_ERROR_NOMEM: return std::strerror(ENOMEM);
        case G_SPAWN_ERROR_NOTDIR: return std::strerror(ENOTDIR);
        case G_SPAWN_ERROR_LOOP: return std::strerror(ELOOP);
        case G_SPAWN_ERROR_TXTBUSY: return std::strerror(ETXTBSY);
        case G_SPAWN_ERROR_IO: return std::strerror(EIO);
        case G_SPAWN_ERROR_NFILE: return std::strerror(ENFILE);
        case G_SPAWN_ERROR_MFILE: return std::strerror(EMFILE);
        case G_SPAWN_ERROR_INVAL: return std::strerror(EINVAL);
        case G_SPAWN_ERROR_ISDIR: return std::strerror(EISDIR);
        case G_SPAWN_ERROR_LIBBAD: return std::strerror(ELIBBAD);
        default: return error->message;
    }
}

// Runs in the program's process before exec: only async-signal-safe calls.
void newSession(gpointer) { setsid(); }

}  // namespace

Status startDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return makeError(std::strerror(EINVAL));
    std::vector<char*> args;
    for (const auto& part : argv) args.push_back(const_cast<char*>(part.c_str()));
    args.push_back(nullptr);
    // Without G_SPAWN_DO_NOT_REAP_CHILD GLib starts the program through an
    // intermediate process that exits at once, so the program is re-parented
    // away from us; it reports an exec failure back through a pipe. Standard
    // input is the null device unless asked otherwise, descriptors above 2
    // are closed.
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                G_SPAWN_STDERR_TO_DEV_NULL);
    GError* raw = nullptr;
    if (!g_spawn_async(nullptr, args.data(), nullptr, flags, newSession, nullptr, nullptr, &raw)) {
        GErrorPtr error(raw);
        return makeError(startErrorText(error.get()));
    }
    return {};
}

}  // namespace kivo
