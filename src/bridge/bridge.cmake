# The page bridge, included from src/CMakeLists.txt once kivo_logic and
# kivo_shell exist: its pure logic goes into kivo_logic (tests link it without
# a display), its WebKit glue into kivo_shell.
#
# Its folders: transport/ (a call in, its answer out, on either wire),
# trust/ (which documents and calls get through), events/, channels/ (page
# channels), scripts/ (what every page gets injected) and services/ (the
# page-facing commands, which see the rest only through core's interfaces;
# a service's own page script sits beside it).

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
  bridge/scripts/zoom.js
  bridge/services/window_drag.js)
# The permission data gets the hosted host filled in.
configure_file(${bridge_dir}/trust/permissions.json ${gen_dir}/permissions.json @ONLY)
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
  bridge/channels/page_channel.cpp
  bridge/events/events.cpp
  bridge/scripts/page_scripts.cpp
  bridge/services/accelerator.cpp
  bridge/services/icon_argument.cpp
  bridge/services/image_service.cpp
  bridge/services/menu_model.cpp
  bridge/services/menu_service.cpp
  bridge/services/path_service.cpp
  bridge/services/tray_service.cpp
  bridge/transport/call_order.cpp
  bridge/transport/fallback_message.cpp
  bridge/transport/invoke_request.cpp
  bridge/transport/ipc_request.cpp
  bridge/trust/dispatch.cpp
  bridge/trust/documents.cpp
  bridge/trust/page_origins.cpp
  bridge/trust/permission_table.cpp
  ${gen_dir}/page_data.cpp
  ${gen_dir}/page_data.h)
target_include_directories(kivo_logic PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
target_link_libraries(kivo_logic PUBLIC PkgConfig::ICU_UC)

target_sources(kivo_shell PRIVATE
  bridge/channels/channel_service.cpp
  bridge/events/event_service.cpp
  bridge/events/window_events_gtk.cpp
  bridge/services/app_service.cpp
  bridge/services/launcher_badge_unity.cpp
  bridge/services/menu_gtk.cpp
  bridge/services/resources_service.cpp
  bridge/services/webview_placement_gtk.cpp
  bridge/services/webview_service.cpp
  bridge/services/window_service.cpp
  bridge/transport/answer_stream.cpp
  bridge/transport/page_bridge_webkit.cpp)

# Where the bridge starts parsing bodies on a worker, alone in its library: a
# benchmark program lists its own baseline among its sources instead (see
# bridge/transport/call_order.h), which a unity build could not do with a
# file inside kivo_shell.
add_library(kivo_body_parsing STATIC bridge/transport/body_parsing.cpp)
target_include_directories(kivo_body_parsing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kivo_shell PUBLIC kivo_body_parsing)
