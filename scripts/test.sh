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
results="$PWD/build/ci/Testing/results.xml"
rm -f "$results"
status=0
ctest --preset ci --output-junit "$results" || status=$?

# The ten slowest tests of this run, so that a new slow test is seen the day
# it lands.
if [[ -f $results ]]; then
  python3 - "$results" <<'PY'
import sys
import xml.etree.ElementTree as ET
cases = [(float(c.get("time") or 0), c.get("name")) for c in ET.parse(sys.argv[1]).iter("testcase")]
print("\nThe ten slowest tests (seconds):")
for seconds, name in sorted(cases, reverse=True)[:10]:
    print("  %8.1f  %s" % (seconds, name))
print("  %8.1f  all %d tests, one after another" % (sum(s for s, _ in cases), len(cases)))
PY
fi
exit "$status"
