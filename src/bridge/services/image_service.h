// The "image" service: RGBA images the page makes (from pixels, from a PNG
// or ICO file's bytes or path) and reads back, held in the calling web
// view's resource table until "plugin:resources|close". The image type and
// the image argument that menu and tray commands take are in core/image.h.
//
// Its start hook sets the folders image paths are read from (the app's
// folders under `env`), for the menu and tray commands' icons as much as
// for from_path.
#pragma once

#include "common/user_dirs.h"
#include "core/service.h"

namespace kivo {

class ImageService : public Service {
public:
    explicit ImageService(EnvLookup env = processEnvironment());

    Status start(const nlohmann::json& section) override;

private:
    EnvLookup env_;
};

}  // namespace kivo
