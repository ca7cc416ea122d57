#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each one for a bounded
# time. Usage: scripts/fuzz.sh [target...]   (default: every built *_fuzz)
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_BUILD_DIR build directory (default build-fuzz in the source tree, the
#                  "fuzz" preset's own)
#   FUZZ_JOBS      parallel compile jobs (default 2)
#   FUZZ_PICK      after each clean campaign, add at most this many of its
#                  inputs to tests/fuzz/corpus/<name>/: those that reach the
#                  most code the checked-in ones do not (default 0: none)
# Corpora grow in $FUZZ_BUILD_DIR/corpus/<target>, seeded from
# tests/fuzz/corpus/<name>/ and guided by tests/fuzz/<name>.dict when those
# exist (<name> is the target without "_fuzz"). Crash inputs go to
# $FUZZ_BUILD_DIR/artifacts/<target>/. Exits non-zero if any target failed.
#
# The unit tests replay tests/fuzz/corpus/<name>/ under the sanitizers
# (fuzz_replay.<name>), so an input that found a fault belongs there, under a
# name that says what it broke, together with the mend.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-2}"
pick="${FUZZ_PICK:-0}"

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
    # Checked-in seeds (tests/fuzz/corpus/<name>/) are read; the campaign
    # never writes them, only FUZZ_PICK below does.
    checked_in="$root/tests/fuzz/corpus/${target%_fuzz}"
    [ "$pick" -gt 0 ] && mkdir -p "$checked_in"
    seeds=()
    [ -d "$checked_in" ] && seeds+=("$checked_in")
    echo "== $target: ${seconds}s"
    if "$binary" "${args[@]}" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
        result="ok"
    else
        result="FAILED (see $log; inputs in $artifacts)"
        status=1
    fi
    if [ "$pick" -gt 0 ] && [ "$result" = ok ]; then
        # A set-cover merge measures what each input reaches; the picker
        # then keeps the checked-in corpus small. A control file left from an
        # earlier run would be resumed, so each merge starts afresh.
        merged="$build/merge/$target"
        rm -rf "$merged" "$merged.control"
        mkdir -p "$merged"
        if "$binary" -set_cover_merge=1 -merge_control_file="$merged.control" "$merged" "$checked_in" "$corpus" \
            >"$build/logs/$target.merge.log" 2>&1; then
            python3 "$root/tests/fuzz/pick_corpus.py" "$merged.control" "$checked_in" "$pick"
        else
            result="merge FAILED (see $build/logs/$target.merge.log)"
            status=1
        fi
    fi
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)"
    summary+=("$target: ${execs:-?} execs (${rate:-?}/s), $result")
done

echo
printf '%s\n' "${summary[@]}"
exit "$status"
