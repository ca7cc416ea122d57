// The "image" service: RGBA images the page makes (from pixels, from a PNG
// or ICO file's bytes or path) and reads back, held in the calling web
// view's resource table until "plugin:resources|close". The image type and
// the image argument that menu and tray commands take are in core/image.h.
#pragma once

#include "core/service.h"

namespace kivo {

class ImageService : public Service {
public:
    ImageService();
};

}  // namespace kivo
