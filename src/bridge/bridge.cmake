# The page bridge, included from src/CMakeLists.txt once kivo_logic and
# kivo_shell exist: its pure logic goes into kivo_logic (tests link it without
# a display), its WebKit glue into kivo_shell.

# Page scripts: one .js file each, embedded as it is in the tree. A file
# scripts/<name>.js here, or any file listed in KIVO_PAGE_SCRIPTS, becomes
# kivo::generated::script_<name>_js, declared in "generated/page_data.h".
set(bridge_dir ${CMAKE_CURRENT_SOURCE_DIR}/bridge)
list(PREPEND KIVO_PAGE_SCRIPTS
  bridge/scripts/base.js
  bridge/scripts/transport.js
  bridge/scripts/metadata.js
  bridge/scripts/freeze_prototype.js
  bridge/scripts/pattern.js
  bridge/scripts/ipc_routing.js
  bridge/scripts/core.js
  bridge/scripts/event_init.js
  bridge/scripts/event_service.js
  bridge/scripts/window_drag.js
  bridge/scripts/zoom.js)
# The permission data gets the hosted host filled in.
configure_file(${bridge_dir}/permissions.json ${gen_dir}/permissions.json @ONLY)
set(page_embed_args)
set(page_embed_deps ${gen_dir}/permissions.json)
foreach(script IN LISTS KIVO_PAGE_SCRIPTS)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${script})
    message(FATAL_ERROR "page script ${script} does not exist")
  endif()
  get_filename_component(name ${script} NAME_WE)
  list(APPEND page_embed_args --raw script_${name}_js ${CMAKE_CURRENT_SOURCE_DIR}/${script})
  list(APPEND page_embed_deps ${CMAKE_CURRENT_SOURCE_DIR}/${script})
endforeach()
add_custom_command(
  OUTPUT ${gen_dir}/page_data.cpp ${gen_dir}/page_data.h
  COMMAND kivo-embed ${gen_dir}/page_data.cpp --header ${gen_dir}/page_data.h
          ${page_embed_args} --raw permissions_json ${gen_dir}/permissions.json
  DEPENDS kivo-embed ${page_embed_deps}
  COMMENT "Embedding the page scripts and permission data")

target_sources(kivo_logic PRIVATE
  bridge/accelerator.cpp
  bridge/call_order.cpp
  bridge/dispatch.cpp
  bridge/documents.cpp
  bridge/events.cpp
  bridge/fallback_message.cpp
  bridge/image_service.cpp
  bridge/icon_argument.cpp
  bridge/invoke_request.cpp
  bridge/ipc_request.cpp
  bridge/menu_model.cpp
  bridge/menu_service.cpp
  bridge/page_channel.cpp
  bridge/page_origins.cpp
  bridge/page_scripts.cpp
  bridge/path_service.cpp
  bridge/permission_table.cpp
  bridge/tray_service.cpp
  ${gen_dir}/page_data.cpp
  ${gen_dir}/page_data.h)
target_include_directories(kivo_logic PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(kivo_logic PUBLIC PkgConfig::ICU_UC)

target_sources(kivo_shell PRIVATE
  bridge/answer_stream.cpp
  bridge/app_service.cpp
  bridge/channel_service.cpp
  bridge/event_service.cpp
  bridge/launcher_badge_unity.cpp
  bridge/menu_gtk.cpp
  bridge/page_bridge.cpp
  bridge/resources_service.cpp
  bridge/webview_service.cpp
  bridge/window_events.cpp
  bridge/window_service.cpp)

# Where the bridge starts parsing bodies on a worker, alone in its library: a
# benchmark program lists its own baseline among its sources instead (see
# bridge/call_order.h), which a unity build could not do with a file inside
# kivo_shell.
add_library(kivo_body_parsing STATIC bridge/body_parsing.cpp)
target_include_directories(kivo_body_parsing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kivo_shell PUBLIC kivo_body_parsing)
