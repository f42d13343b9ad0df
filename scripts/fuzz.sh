#!/usr/bin/env bash
# Bounded libFuzzer runs (clang, ASan + UBSan); not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DTAVLO_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_targets
for bin in build-fuzz/fuzz/*; do
  [ -x "$bin" ] || continue
  mkdir -p fuzz-out/"$(basename "$bin")"
  echo "fuzz: $(basename "$bin") for ${SECONDS_PER_TARGET}s"
  "$bin" -max_total_time="$SECONDS_PER_TARGET" fuzz-out/"$(basename "$bin")"
done
