#!/usr/bin/env bash
# Builds the development variant and runs it against the local demo host:
# installs the packages, makes the demo certificate, builds with the "dev"
# preset, starts demo/server.py on localhost:8443 and runs the app. The demo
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

status=0
build/dev/kivo-desktop "$@" || status=$?
exit "$status"
