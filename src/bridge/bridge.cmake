# The page bridge, included from src/CMakeLists.txt once kivo_core and
# kivo_shell exist: its pure logic goes into kivo_core (tests link it without
# a display), its WebKit glue into kivo_shell.

# Page scripts and the permission data, embedded as they are in the tree
# (the data file gets the hosted host filled in).
set(bridge_dir ${CMAKE_CURRENT_SOURCE_DIR}/bridge)
configure_file(${bridge_dir}/permissions.json ${gen_dir}/permissions.json @ONLY)
set(bridge_embed_args)
set(bridge_embed_deps ${gen_dir}/permissions.json)
foreach(script base transport metadata freeze_prototype pattern ipc_routing core event_init event_service zoom)
  list(APPEND bridge_embed_args --raw script_${script}_js ${bridge_dir}/scripts/${script}.js)
  list(APPEND bridge_embed_deps ${bridge_dir}/scripts/${script}.js)
endforeach()
add_custom_command(
  OUTPUT ${gen_dir}/bridge_data.cpp
  COMMAND kivo-embed ${gen_dir}/bridge_data.cpp ${bridge_embed_args} --raw permissions_json ${gen_dir}/permissions.json
  DEPENDS kivo-embed ${bridge_embed_deps}
  COMMENT "Embedding the bridge's page scripts and permission data")

target_sources(kivo_core PRIVATE
  bridge/arguments.cpp
  bridge/dispatch.cpp
  bridge/documents.cpp
  bridge/events.cpp
  bridge/fallback_message.cpp
  bridge/invoke_request.cpp
  bridge/ipc_request.cpp
  bridge/page_channel.cpp
  bridge/page_origins.cpp
  bridge/page_scripts.cpp
  bridge/permission_table.cpp
  ${gen_dir}/bridge_data.cpp)
target_link_libraries(kivo_core PUBLIC PkgConfig::ICU_UC)

target_sources(kivo_shell PRIVATE
  bridge/answer_stream.cpp
  bridge/app_service.cpp
  bridge/channel_service.cpp
  bridge/event_service.cpp
  bridge/page_bridge.cpp
  bridge/window_events.cpp)
