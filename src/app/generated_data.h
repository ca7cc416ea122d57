// Data compiled into the program from files of the tree by tools/embed.cpp.
#pragma once

#include <cstddef>

namespace kivo::generated {
extern const unsigned char identity_json[];
extern const std::size_t identity_json_size;
extern const unsigned char window_json[];
extern const std::size_t window_json_size;
extern const unsigned char tray_json[];
extern const std::size_t tray_json_size;
extern const unsigned char services_json[];
extern const std::size_t services_json_size;
extern const unsigned char index_html_br[];
extern const std::size_t index_html_br_size;
extern const unsigned char window_icon_rgba[];
extern const std::size_t window_icon_rgba_size;
extern const unsigned char tray_image_rgba[];
extern const std::size_t tray_image_rgba_size;
}  // namespace kivo::generated
