#!/usr/bin/env bash
# Builds the "ci" preset (release code paths, local test hosts) and runs every
# test: unit tests and the end-to-end tests, which start their own virtual
# display, session bus and https hosts. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

cmake --preset ci

# The end-to-end, package and AppImage tests spend most of their time waiting
# on their programs, desktops and hosts, and the unit tests' compile has every
# core busy: so what they run is built first, and they start while the rest
# compiles. Then the unit tests run, and every test of the preset has run
# once: the two filters split the labels, and a test with no label runs with
# the unit tests. Their output comes after the unit tests', in one piece.
slow_labels='^(e2e|e2e_gnome|package|appimage)$'
results_dir="$PWD/build/ci/Testing"
mkdir -p "$results_dir"
rm -f "$results_dir"/results*.xml
cmake --build --preset ci -j2 --target kivo_test_programs

status=0
slow_log="$results_dir/slow-tests.log"
ctest --preset ci -L "$slow_labels" --output-junit "$results_dir/results-slow.xml" >"$slow_log" 2>&1 &
slow_tests=$!
# Ends the tests started in the background when this script is stopped.
trap 'kill "$slow_tests" 2>/dev/null || true' EXIT

if cmake --build --preset ci -j2; then
  ctest --preset ci -LE "$slow_labels" --output-junit "$results_dir/results-unit.xml" || status=$?
else
  status=1
fi
wait "$slow_tests" || status=$?
trap - EXIT
echo
echo "End-to-end, package and AppImage tests:"
cat "$slow_log"

# The ten slowest tests of this run, so that a new slow test is seen the day
# it lands.
shopt -s nullglob
results=("$results_dir"/results*.xml)
((${#results[@]})) && python3 - "${results[@]}" <<'PY'
import sys
import xml.etree.ElementTree as ET
cases = [(float(c.get("time") or 0), c.get("name"))
         for path in sys.argv[1:] for c in ET.parse(path).iter("testcase")]
print("\nThe ten slowest tests (seconds):")
for seconds, name in sorted(cases, reverse=True)[:10]:
    print("  %8.1f  %s" % (seconds, name))
print("  %8.1f  all %d tests, one after another" % (sum(s for s, _ in cases), len(cases)))
PY
exit "$status"
