#!/usr/bin/env bash
# Builds the "ci" preset (release code paths, local test hosts) and runs every
# test: unit tests and the end-to-end tests, which start their own virtual
# display, session bus and https hosts. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake --preset ci
cmake --build --preset ci -j2

# Every test of the ci build; a case that could not run is listed as skipped.
ctest --preset ci
