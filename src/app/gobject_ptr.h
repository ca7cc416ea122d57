// Owning pointers for GLib/GObject handles.
#pragma once

#include <glib-object.h>

#include <memory>

namespace kivo {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
// Takes over a reference the caller already owns; a borrowed object needs g_object_ref first, or
// it is released once too often.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// g_free accepts null, so no check is needed.
struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace kivo
