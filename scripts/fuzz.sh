#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each one for a bounded
# time. Usage: scripts/fuzz.sh [target...]   (default: every built *_fuzz)
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_BUILD_DIR build directory (default build-fuzz in the source tree, the
#                  "fuzz" preset's own)
#   FUZZ_JOBS      parallel compile jobs (default 2)
# Corpora grow in $FUZZ_BUILD_DIR/corpus/<target>, seeded from
# tests/fuzz/corpus/<name>/ and guided by tests/fuzz/<name>.dict when those
# exist (<name> is the target without "_fuzz"). Crash inputs go to
# $FUZZ_BUILD_DIR/artifacts/<target>/. Exits non-zero if any target failed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-2}"

# The "fuzz" configure preset holds the settings: clang, no program or tests,
# and coverage instrumentation and sanitizers on the libraries under test too,
# not only on the fuzz entry points, so libFuzzer sees inside the parsers.
cmake --preset fuzz -S "$root" -B "$build" >/dev/null

# Ask the build which fuzz targets exist, so new ones are picked up unchanged.
mapfile -t known < <(cmake --build "$build" --target help | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): .*/\1/p' | sort -u)
if [ "$#" -gt 0 ]; then targets=("$@"); else targets=("${known[@]}"); fi
if [ "${#targets[@]}" -eq 0 ]; then
    echo "no fuzz targets to build" >&2
    exit 1
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

status=0
summary=()
for target in "${targets[@]}"; do
    binary="$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)"
    if [ -z "$binary" ]; then
        summary+=("$target: not built")
        status=1
        continue
    fi
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts/$target"
    log="$build/logs/$target.log"
    mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
    args=(-max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$artifacts/")
    dict="$root/tests/fuzz/${target%_fuzz}.dict"
    [ -f "$dict" ] && args+=(-dict="$dict")
    # Checked-in seeds (tests/fuzz/corpus/<name>/) are read but never written.
    seeds=()
    [ -d "$root/tests/fuzz/corpus/${target%_fuzz}" ] && seeds+=("$root/tests/fuzz/corpus/${target%_fuzz}")
    echo "== $target: ${seconds}s"
    if "$binary" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
        result="ok"
    else
        result="FAILED (see $log; inputs in $artifacts)"
        status=1
    fi
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
    summary+=("$target: ${execs:-?} execs (${rate:-?}/s), $result")
done

echo
printf '%s\n' "${summary[@]}"
exit "$status"
