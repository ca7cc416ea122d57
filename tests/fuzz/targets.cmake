# The fuzz targets, listed once. Two builds read this list with their own
# definitions of the two functions:
#   tests/fuzz/CMakeLists.txt        libFuzzer executables for long campaigns
#                                    (clang, scripts/fuzz.sh);
#   tests/fuzz/replay/CMakeLists.txt replay executables that run each corpus
#                                    under the sanitizers as a unit test.
#
# kivo_fuzz_library(<name> SOURCES <files...> LIBS <libs...>) makes
# kivo_fuzz_<name>: parser sources that have no library of their own outside
# the program, built once for every target that needs them.
# kivo_fuzz_target(<name>_fuzz <entry>.cpp LIBS <libs...>): one entry point;
# its corpus is tests/fuzz/corpus/<name>/ and its dictionary
# tests/fuzz/<name>.dict.

kivo_fuzz_target(url_fuzz url_fuzz.cpp LIBS kivo_common_url)
kivo_fuzz_target(url_pattern_fuzz url_pattern_fuzz.cpp LIBS kivo_common_url_pattern)
kivo_fuzz_target(base64_fuzz base64_fuzz.cpp LIBS kivo_common_base64)
kivo_fuzz_target(minisign_fuzz minisign_fuzz.cpp LIBS kivo_common_minisign)
# The one image header read by our own code: the directory of an icon file,
# whose largest PNG entry goes to the PNG decoder. Image sizes themselves are
# checked as gdk-pixbuf's loaders read them from the headers.
kivo_fuzz_target(ico_directory_fuzz ico_directory_fuzz.cpp LIBS kivo_common_ico_directory)

# The bridge's two page-facing parsers. Their sources live in the program's
# libraries, which fuzz builds do not make, so they are compiled here.
find_package(nlohmann_json 3 REQUIRED)
kivo_fuzz_library(bridge_parsers
  SOURCES
    ${PROJECT_SOURCE_DIR}/src/bridge/transport/invoke_request.cpp
    ${PROJECT_SOURCE_DIR}/src/bridge/transport/ipc_request.cpp
    ${PROJECT_SOURCE_DIR}/src/bridge/transport/fallback_message.cpp
    ${PROJECT_SOURCE_DIR}/src/bridge/channels/page_channel.cpp
    ${PROJECT_SOURCE_DIR}/src/bridge/trust/documents.cpp
    ${PROJECT_SOURCE_DIR}/src/core/arguments.cpp
    ${PROJECT_SOURCE_DIR}/src/core/channel.cpp
    ${PROJECT_SOURCE_DIR}/src/core/invocation.cpp
  LIBS kivo_common_url kivo_common_utf8 kivo_common_http_header nlohmann_json::nlohmann_json)
kivo_fuzz_target(ipc_request_fuzz ipc_request_fuzz.cpp LIBS kivo_fuzz_bridge_parsers)
kivo_fuzz_target(fallback_message_fuzz fallback_message_fuzz.cpp LIBS kivo_fuzz_bridge_parsers)

# The menu builder: what a page makes of menus, within the caps. Its icons
# are the image code's (its own target), so the builder is fuzzed without it.
kivo_fuzz_library(menu_builder
  SOURCES
    ${PROJECT_SOURCE_DIR}/src/bridge/services/menu_model.cpp
    ${PROJECT_SOURCE_DIR}/src/bridge/services/accelerator.cpp
    ${PROJECT_SOURCE_DIR}/src/core/resources.cpp
  LIBS kivo_fuzz_bridge_parsers)
kivo_fuzz_target(menu_builder_fuzz menu_builder_fuzz.cpp LIBS kivo_fuzz_menu_builder)
