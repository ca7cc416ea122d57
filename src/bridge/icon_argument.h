// Images the page hands to menus and tray icons: the image argument in its
// inline forms, decoded to RGBA pixels. Plain C++ over gdk-pixbuf, any thread.
//
//   auto icon = decodeIconArgument(value, table);
//   if (!icon) return call.resolver->reject(argumentError("icon", call.command, icon.error()));
//
// Interim: this is the small decoder the menu and tray services need until
// the "image" service brings the shared one; swapping it means replacing
// decodeIconArgument's body. The resource-id form looks up IconImage objects,
// which only that service will create.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "core/invocation.h"
#include "core/resources.h"
#include "core/settings.h"

namespace kivo {

// The text for a value that is no image at all.
inline constexpr const char* kImageShapeError = "data did not match any variant of untagged enum JsImage";

struct IconImage : Resource {
    Bytes rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    RgbaImage view() const { return {rgba, static_cast<int>(width), static_cast<int>(height)}; }
};

// A resource id of an image, the encoded file as a byte list (PNG, ICO or
// anything gdk-pixbuf reads), a path to such a file, or an object with
// `rgba`, `width` and `height`. Anything else fails with
// "data did not match any variant of untagged enum JsImage"; an image that
// does not decode with "failed to process image: " + detail; RGBA data of the
// wrong length with the image texts of the page contract.
Result<IconImage> decodeIconArgument(const nlohmann::json& value, const ResourceTable& table);

}  // namespace kivo
