#!/usr/bin/env bash
# Atomic write of 1, 25 and 100 MiB by the program's own helper against the same bytes written by
# shell tools (dd with fsync, then mv) in the same run and the same folder. Median of 5 each.
# Prints figures and ratios only; never fails on a slow result.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${BUILD_DIR:-build}
tool="$BUILD_DIR/tavlo_atomic_write"
[ -x "$tool" ] || cmake --build "$BUILD_DIR" --target tavlo_atomic_write >/dev/null
runs=${ATOMIC_RUNS:-5}
work=$(mktemp -d "${BENCH_DIR:-$PWD/$BUILD_DIR}/atomic-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "atomic write (median of $runs, folder $work)"
printf '%-8s %14s %14s %8s\n' size "ours ms" "dd+mv ms" ratio
for mib in 1 25 100; do
  src="$work/source-$mib"
  head -c $((mib * 1048576)) /dev/urandom >"$src"
  ours=(); peer=()
  run_ours() {
    local t0 t1
    t0=$(now_ns); "$tool" "$src" "$work/ours-$mib"; t1=$(now_ns)
    ours+=($(((t1 - t0) / 1000)))
  }
  run_peer() {
    local t0 t1
    t0=$(now_ns)
    dd if="$src" of="$work/.peer-$mib.tmp" bs=4M conv=fsync status=none
    mv -f "$work/.peer-$mib.tmp" "$work/peer-$mib"
    sync "$work" 2>/dev/null || true
    t1=$(now_ns)
    peer+=($(((t1 - t0) / 1000)))
  }
  # Alternate who goes first so write-back left by the other side is shared fairly.
  for ((i = 0; i < runs; i++)); do
    if ((i % 2)); then run_peer; run_ours; else run_ours; run_peer; fi
  done
  o=$(printf '%s\n' "${ours[@]}" | median); p=$(printf '%s\n' "${peer[@]}" | median)
  cmp -s "$src" "$work/ours-$mib" || echo "warning: content differs for $mib MiB"
  awk -v m="$mib MiB" -v o="$o" -v p="$p" 'BEGIN { printf "%-8s %14.2f %14.2f %8.2f\n", m, o / 1000, p / 1000, o / p }'
done
echo "ratio = ours / dd+mv (goal: at most 1.2)"
