#!/usr/bin/env bash
# Installs every Debian 12 package needed to build, run and test KIVO desktop.
# Safe to run again: apt-get skips what is already installed, and nothing is
# fetched when every package is present.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # libraries the program links or loads
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libglib2.0-dev libdbus-1-dev
  libayatana-appindicator3-dev libayatana-appindicator3-1
  libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev libarchive-dev
  libbrotli-dev brotli libpcre2-dev libicu-dev
  # loaded when present, for the launcher badge; the end-to-end tests need it
  libunity9
  # unit tests
  googletest libgtest-dev libgmock-dev
  # end-to-end tests: virtual display, window manager, session bus, X tools
  xvfb xauth openbox dbus dbus-bin dbus-x11 xdotool x11-utils wmctrl
  python3 python3-dbus python3-gi util-linux binutils
  # a real notification daemon for the notification test
  dunst
  # the second end-to-end lane: a headless GNOME Shell on Wayland, with the
  # AppIndicator extension as its tray host (gjs runs the shell's own
  # notification server)
  gnome-shell gnome-shell-extension-appindicator gjs
  # desktop integration and updates
  desktop-file-utils xdg-utils minisign openssl ca-certificates
  # the update tests build a real rpm
  rpm
  # packaging: the .deb's checks and reading the .rpm's files
  lintian cpio rpm2cpio dpkg-dev
  # the AppImage: its image, the runtime's FUSE and SquashFS libraries, and a
  # reader we did not write that the tests judge the file with
  squashfs-tools libsquashfuse-dev libfuse3-dev fuse3 libappimage-dev
)

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  SUDO=(sudo)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends)
if ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install "${missing[@]}" >/dev/null; then
  # The package lists may be missing or stale on a fresh machine.
  "${SUDO[@]}" apt-get -qq -o DPkg::Lock::Timeout=600 update >/dev/null
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_opts[@]}" install "${missing[@]}" >/dev/null
fi
