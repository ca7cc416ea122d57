// Owning pointers for GLib/GObject handles: every GLib or GObject reference
// the shell holds goes into one of these, never a bare pointer it frees by hand.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>

namespace kivo {

struct GObjectUnref {
    void operator()(gpointer object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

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

// Any other GLib-style handle: std::unique_ptr<GSource, FreeWith<g_source_unref>>.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* handle) const {
        if (handle) Free(handle);
    }
};

using GStrvPtr = std::unique_ptr<gchar*, FreeWith<g_strfreev>>;

struct GKeyFileUnref {
    void operator()(GKeyFile* file) const {
        if (file) g_key_file_unref(file);
    }
};
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileUnref>;

struct GBytesUnref {
    void operator()(GBytes* bytes) const {
        if (bytes) g_bytes_unref(bytes);
    }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

// Takes a newly allocated GLib string; null becomes "".
inline std::string takeGString(gchar* text) {
    GCharPtr owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

}  // namespace kivo
