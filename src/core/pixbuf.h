// RGBA pixels as a GdkPixbuf, for window icons, tray icons and page images.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core/gobject_ptr.h"
#include "core/settings.h"

namespace kivo {

// A pixbuf holding its own copy of the pixels, so it may outlive `image`.
// Null when the pixel count does not match width x height x 4.
GObjectPtr<GdkPixbuf> pixbufFromRgba(const RgbaImage& image);

}  // namespace kivo
