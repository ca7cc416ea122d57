#!/usr/bin/env bash
# Builds the release variant and makes its .deb, .rpm and AppImage in
# build/release/packages.
# The update key is KIVO_UPDATE_PUBKEY from the environment when set (base64
# minisign public key), otherwise the project's default key in CMakeLists.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# Without a key from the environment the cached one is dropped, so that an
# earlier run's key never ends up in the packages by accident.
key_option=(-UKIVO_UPDATE_PUBKEY)
if [[ -n ${KIVO_UPDATE_PUBKEY:-} ]]; then
  key_option=(-DKIVO_UPDATE_PUBKEY="$KIVO_UPDATE_PUBKEY")
fi
cmake --preset release "${key_option[@]}"
cmake --build --preset release
rm -rf build/release/packages
cpack --config build/release/CPackConfig.cmake -G "DEB;RPM" -B build/release/packages
rm -rf build/release/packages/_CPack_Packages
cmake --build --preset release --target appimage
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
cp build/release/KIVO-"$version"-x86_64.AppImage build/release/packages/
ls -l build/release/packages/*.deb build/release/packages/*.rpm build/release/packages/*.AppImage
