// Images the page hands to menus and tray icons: the image argument in any
// of its forms (core/image.h), as the RGBA pixels a menu item or tray icon
// keeps. Any thread.
//
//   auto icon = decodeIconArgument(value, table);
//   if (!icon) return call.resolver->reject(argumentError("icon", call.command, icon.error()));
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

// A resource id of an image made by the "image" service, the encoded file
// as a byte list (PNG or ICO), a path to such a file, or an object with
// `rgba`, `width` and `height`. Anything else fails with
// "data did not match any variant of untagged enum JsImage"; an image that
// does not decode with "failed to process image: " + detail; RGBA data of the
// wrong length with the image texts of the page contract.
Result<IconImage> decodeIconArgument(const nlohmann::json& value, const ResourceTable& table);

}  // namespace kivo
