// The bridge's page scripts (src/bridge/scripts/*.js) and permission data
// (src/bridge/permissions.json), compiled into the program by tools/embed.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace kivo::generated {
#define KIVO_BRIDGE_DATA(name)          \
    extern const unsigned char name[];  \
    extern const std::size_t name##_size;
KIVO_BRIDGE_DATA(script_base_js)
KIVO_BRIDGE_DATA(script_transport_js)
KIVO_BRIDGE_DATA(script_metadata_js)
KIVO_BRIDGE_DATA(script_freeze_prototype_js)
KIVO_BRIDGE_DATA(script_pattern_js)
KIVO_BRIDGE_DATA(script_ipc_routing_js)
KIVO_BRIDGE_DATA(script_core_js)
KIVO_BRIDGE_DATA(script_event_init_js)
KIVO_BRIDGE_DATA(script_event_service_js)
KIVO_BRIDGE_DATA(script_zoom_js)
KIVO_BRIDGE_DATA(permissions_json)
#undef KIVO_BRIDGE_DATA
}  // namespace kivo::generated

namespace kivo {
inline std::string_view embeddedText(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}
}  // namespace kivo
