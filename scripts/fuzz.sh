#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, address and undefined-behaviour sanitizers) in
# their own build folder and runs each for a while, keeping what each finds in a corpus beside
# the build, and prints the executions of every target.
# usage: scripts/fuzz.sh [seconds per target (default 60)] [target name...]
# environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (default: number of cores)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/.." && pwd)"
seconds="${1:-60}"
shift || true
build="${FUZZ_BUILD_DIR:-$top/build-fuzz}"
cxx="$(command -v clang++ || command -v clang++-14 || true)"
cc="$(command -v clang || command -v clang-14 || true)"
if [ -z "$cxx" ] || [ -z "$cc" ]; then
  echo "clang is not installed: fuzz targets need it (scripts/deps/fuzz.txt)" >&2
  exit 1
fi
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORA_FUZZ=ON -DQUILLORA_BUILD_TESTS=OFF -DQUILLORA_BUILD_BENCH=OFF \
  "-DQUILLORA_MODULE_FILTER=^(platform/core|platform/image|platform/net|platform/settings|platform/speech|editor-core|pairing|PairingHandshake|SessionTransport|transport|RecordingCore|fuzz)$" >/dev/null
cmake --build "$build" --target fuzz_targets -j "${FUZZ_JOBS:-$(nproc)}"
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for seedDir in "$top"/fuzz/corpus/*/; do targets+=("$(basename "$seedDir")"); done
fi
failed=0
for t in "${targets[@]}"; do
  bash "$top/fuzz/run-fuzz.sh" "$build/fuzz/fuzz_$t" "$top/fuzz/corpus/$t" "$seconds" "$build/corpus/$t" || failed=1
done
exit $failed
