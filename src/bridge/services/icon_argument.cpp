/*
 * Turns a page's image argument into the pixels and size an icon keeps, in two steps that can each
 * fail.
 */
#include "bridge/services/icon_argument.h"

#include "core/image.h"

namespace kivo {

Result<IconImage> decodeIconArgument(const nlohmann::json& value, const ResourceTable& table) {
    auto argument = decodeImageArgument(value);
    // A failed step hands its own error on unchanged.
    if (!argument) return std::move(argument).takeError();
    auto image = resolveImage(std::move(*argument), table);
    if (!image) return std::move(image).takeError();
    IconImage icon;
    icon.rgba = (*image)->pixels();
    icon.width = (*image)->width();
    icon.height = (*image)->height();
    return icon;
}

}  // namespace kivo
