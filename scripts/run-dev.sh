#!/usr/bin/env bash
# Builds the development variant and runs it against the local demo host:
# installs the packages, makes the demo certificate, builds with the "dev"
# preset, starts demo/server.py on localhost:8443 and runs the app (as if
# installed as an AppImage, so that the demo page can update it). The demo
# server stops when the app exits.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
/usr/bin/python3 demo/server.py --cert-only

cmake --preset dev
cmake --build --preset dev -j"$(nproc)"

/usr/bin/python3 demo/server.py &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT

# The app's first request must find the server listening.
for _ in $(seq 100); do
  if (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null; then break; fi
  sleep 0.1
done

# The demo's self-update: a stand-in for the installed AppImage, which the
# update replaces, and a signed release announced by the demo host.
installed=$(/usr/bin/python3 demo/make-update.py build/dev 8443)

status=0
APPIMAGE="$installed" build/dev/kivo-desktop "$@" || status=$?
exit "$status"
