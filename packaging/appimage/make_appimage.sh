#!/bin/sh
# Makes a type-2 AppImage: the runtime followed by a SquashFS image of an
# AppDir.
#   make_appimage.sh RUNTIME APPDIR OUTPUT [LEVEL]
# The image is zstd-compressed (the runtime reads zstd, gzip and xz), owned by
# root and without time stamps from the build, so that the same AppDir always
# gives the same bytes. LEVEL is zstd's (default 15, mksquashfs's own): test
# builds pass a low one, which compresses in a fraction of the time into a
# slightly larger file of the same format.
set -eu
runtime=$1 appdir=$2 output=$3 level=${4:-15}
image="$output.squashfs.tmp"
rm -f "$image" "$output.tmp"
mksquashfs "$appdir" "$image" -quiet -no-progress -noappend -comp zstd -Xcompression-level "$level" -all-root -no-xattrs \
  -mkfs-time 0 -all-time 0 >/dev/null
cat "$runtime" "$image" > "$output.tmp"
rm -f "$image"
chmod 0755 "$output.tmp"
mv -f "$output.tmp" "$output"
