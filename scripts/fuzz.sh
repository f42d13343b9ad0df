#!/usr/bin/env bash
# Bounded libFuzzer runs (clang, ASan + UBSan); not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTAVLO_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_targets

# Starting inputs: the hostile packages and journals the unit tests build.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target tavlo_tests
rm -rf fuzz-seeds
TAVLO_FUZZ_SEEDS="$PWD/fuzz-seeds" build/tavlo_tests --gtest_brief=1 \
  --gtest_filter='PackageImport.HostilePackagesAreRefusedAndLeaveNothingBehind:JournalRead.FileShapesTable' >/dev/null

for bin in build-fuzz/fuzz/*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  mkdir -p fuzz-out/"$name"
  seeds=()
  [ -d fuzz-seeds/"$name" ] && seeds=(fuzz-seeds/"$name")
  echo "fuzz: $name for ${SECONDS_PER_TARGET}s (${#seeds[@]} seed folder)"
  "$bin" -max_total_time="$SECONDS_PER_TARGET" fuzz-out/"$name" "${seeds[@]}"
done
