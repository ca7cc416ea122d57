#!/usr/bin/env bash
# Makes the AppDir of the KIVO AppImage.
#   make_appdir.sh APPDIR PROGRAM APPRUN DESKTOP_ENTRY ICONS PACKAGE_KIND_TOOL STRIP
# APPDIR is made anew: AppRun, the desktop entry, the icons (hicolor, the
# root icon and .DirIcon), the program marked as an AppImage's, the libraries
# it cannot count on finding, and the list of those it takes from the system.
#
# Which libraries go inside. The AppImage is for desktops that have
# WebKitGTK 4.1 (Debian 12 and later, Ubuntu 22.04 and later, Fedora): the
# web engine and everything it links (GTK 3, GLib, libsoup 3, cairo, ...)
# come from the system, with the C and C++ runtimes, OpenSSL 3, GnuTLS (the
# engine's TLS, through glib-networking) and libarchive (Debian 12's needs
# glibc 2.36, above the floor below; the same soname is on every target).
# Everything else the program
# links or loads is bundled, found through the program's own library path
# ($ORIGIN/../lib):
# - the ICU libraries the program links, although WebKitGTK links ICU too:
#   their file names carry the version (72 on Debian 12, 70 on Ubuntu 22.04),
#   and two versions live side by side;
# - libsodium, libcurl, libarchive and what they link beyond the engine's set;
# - the tray library the program loads by name and its menu libraries, which
#   not every GNOME desktop has.
set -euo pipefail
appdir=$1 program=$2 apprun=$3 desktop=$4 icons=$5 kind_tool=$6 strip=$7
name=kivo-desktop

rm -rf "$appdir"
mkdir -p "$appdir/usr/bin" "$appdir/usr/lib" "$appdir/usr/share/$name"

install -m 0755 "$program" "$appdir/usr/bin/$name"
"$strip" --strip-unneeded "$appdir/usr/bin/$name"
"$kind_tool" "$appdir/usr/bin/$name" APP
install -m 0755 "$apprun" "$appdir/AppRun"
"$strip" --strip-unneeded "$appdir/AppRun"
install -m 0644 "$desktop" "$appdir/$name.desktop"
for pair in 32x32.png=32x32 128x128.png=128x128 128x128@2x.png=256x256 icon.png=512x512; do
  mkdir -p "$appdir/usr/share/icons/hicolor/${pair#*=}/apps"
  install -m 0644 "$icons/${pair%%=*}" "$appdir/usr/share/icons/hicolor/${pair#*=}/apps/$name.png"
done
install -m 0644 "$icons/128x128@2x.png" "$appdir/$name.png"
install -m 0644 "$icons/128x128@2x.png" "$appdir/.DirIcon"

# soname -> file, for everything a file needs, as the loader resolves it here.
resolved() { ldd "$@" | awk '$2 == "=>" && $3 ~ /^\// { print $1 " " $3 }' | sort -u; }
needed() { readelf -d "$1" | awk '/\(NEEDED\)/ { gsub(/[\[\]]/, "", $5); print $5 }'; }
library_file() { ldconfig -p | awk -v want="$1" '$1 == want && $NF ~ /^\// && !found { print $NF; found = 1 }'; }

# What the program needs, resolved once.
program_libraries=$(resolved "$program")
grep -q '^libwebkit2gtk-4.1.so.0 ' <<< "$program_libraries" ||
  { echo "make_appdir: $program does not link WebKitGTK 4.1" >&2; exit 1; }
indicator=$(library_file libayatana-appindicator3.so.1)
[[ -n $indicator ]] || { echo "make_appdir: libayatana-appindicator3.so.1 not found" >&2; exit 1; }

# The system's libraries and everything they link in turn.
declare -A system
for soname in libwebkit2gtk-4.1.so.0 libssl.so.3 libcrypto.so.3 libgnutls.so.30 libnettle.so.8 libhogweed.so.6 \
    libgmp.so.10 libp11-kit.so.0 libarchive.so.13 libc.so.6 libm.so.6 libdl.so.2 librt.so.1 libpthread.so.0 libstdc++.so.6 \
    libgcc_s.so.1 ld-linux-x86-64.so.2; do
  system[$soname]=1
  file=$(library_file "$soname")
  [[ -n $file ]] || continue
  while read -r dependency _; do system[$dependency]=1; done < <(resolved "$file")
done
while read -r soname; do
  [[ $soname == libicu* ]] && unset "system[$soname]" "system[libicudata.so.${soname##*.so.}]"
done < <(needed "$program")

bundled=0
while read -r soname file; do
  [[ -n ${system[$soname]:-} ]] && continue
  install -m 0644 "$file" "$appdir/usr/lib/$soname"
  bundled=$((bundled + 1))
done < <( { echo "$program_libraries"; resolved "$indicator"; echo "libayatana-appindicator3.so.1 $indicator"; } | sort -u)

# The system libraries the program links directly, which AppRun looks for
# before starting it, with the Debian package that ships each.
list="$appdir/usr/share/$name/system-libraries"
echo "# soname<TAB>Debian package: the system libraries KIVO needs" > "$list"
declare -A real_file
while read -r soname; do
  [[ -e $appdir/usr/lib/$soname ]] && continue
  case $soname in libc.so.*|libm.so.*|ld-linux*) continue ;; esac
  file=$(awk -v want="$soname" '$1 == want { print $2 }' <<< "$program_libraries")
  real_file[$soname]=$(readlink -f "$file")
done < <(needed "$program")
# One dpkg query for all of them (each reads the whole package database);
# dpkg may know a file under /lib rather than /usr/lib (merged /usr), and
# fails as a whole when some spelling has no owner, so only its lines count.
declare -A owner
while IFS= read -r line; do
  path=${line#*: }
  package=${line%%: *}
  [[ $path != "$line" && -z ${owner[$path]:-} ]] && owner[$path]=${package%%:*}
done < <(for real in "${real_file[@]}"; do echo "$real"; echo "${real#/usr}"; done | sort -u \
         | xargs -r dpkg-query --search 2>/dev/null || true)
while read -r soname; do
  [[ -n ${real_file[$soname]:-} ]] || continue
  real=${real_file[$soname]}
  package=${owner[$real]:-${owner[${real#/usr}]:-}}
  printf '%s\t%s\n' "$soname" "$package" >> "$list"
done < <(needed "$program")

# The oldest C library of the target systems (Ubuntu 22.04). A bundled file
# that needs a newer one would stop the program there with the loader's
# message, so such a file stops the build instead.
glibc_floor=2.35
for file in "$appdir/AppRun" "$appdir/usr/bin/$name" "$appdir"/usr/lib/*; do
  newest=$(objdump -T "$file" | { grep -o 'GLIBC_[0-9.]*' || true; } | sed 's/GLIBC_//' | sort -uV | tail -n 1)
  if [[ -n $newest && $(printf '%s\n%s\n' "$newest" "$glibc_floor" | sort -V | tail -n 1) != "$glibc_floor" ]]; then
    echo "make_appdir: ${file#"$appdir"/} needs glibc $newest, newer than $glibc_floor of the target systems" >&2
    exit 1
  fi
done
echo "make_appdir: $appdir with $bundled bundled libraries"
