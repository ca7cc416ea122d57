#!/usr/bin/env bash
# Times the project's minisign verification against the minisign tool on the
# same 100 MiB file, alternating the two, and prints both medians and the
# ratio (project / minisign). Whole processes are timed for both, so start-up
# costs count on each side.
#   BENCH_BUILD_DIR  where to build the bench (default build-bench in the tree)
#   BENCH_ROUNDS     rounds per side (default 5)
#   BENCH_MIB        file size in MiB (default 100)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
rounds="${BENCH_ROUNDS:-5}"
mib="${BENCH_MIB:-100}"

command -v minisign >/dev/null || { echo "minisign is not on PATH (Debian package minisign)" >&2; exit 1; }

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DKIVO_BUILD_APP=OFF -DKIVO_BUILD_TESTS=OFF \
        -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j 2 --target minisign_verify_bench >/dev/null
bench="$build/bench/minisign_verify_bench"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/file"
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$work/file" >/dev/null  # pre-hashed, the default
cat "$work/file" >/dev/null  # both sides read from the page cache

now() { date +%s%N; }
ours=()
theirs=()
for ((i = 1; i <= rounds; i++)); do
    t0=$(now)
    "$bench" "$work/file" "$work/file.minisig" "$work/key.pub" >/dev/null
    t1=$(now)
    minisign -Vm "$work/file" -p "$work/key.pub" >/dev/null
    t2=$(now)
    ours+=($(((t1 - t0) / 1000)))
    theirs+=($(((t2 - t1) / 1000)))
    awk -v i="$i" -v a="${ours[-1]}" -v b="${theirs[-1]}" \
        'BEGIN {printf "round %d: kivo %6.1f ms  minisign %6.1f ms\n", i, a / 1000, b / 1000}'
done

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
m_ours=$(median "${ours[@]}")
m_theirs=$(median "${theirs[@]}")
awk -v a="$m_ours" -v b="$m_theirs" 'BEGIN {
    printf "median kivo:     %.1f ms\n", a / 1000
    printf "median minisign: %.1f ms\n", b / 1000
    printf "ratio kivo/minisign: %.2f (target <= 1.20)\n", a / b
}'
