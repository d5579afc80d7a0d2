#!/usr/bin/env bash
# Runs every benchmark: the Google Benchmark programs in build/bench and the comparison scripts
# in each module's bench/ folder, inside a private desktop like the tests.
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/.." && pwd)"
source "$here/desktop-env.sh"
scratch=$(mktemp -d /tmp/quillora-bench.XXXXXX)
cleanup() { quillora_desktop_stop; rm -rf "$scratch"; }
trap cleanup EXIT
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
# Every program that loads Tesseract runs it as the app does: OpenMP reads its thread limit only
# when it loads, and its idle threads spin for seconds on a busy machine.
export OMP_THREAD_LIMIT="${OMP_THREAD_LIMIT:-1}"
unset DBUS_SESSION_BUS_ADDRESS
quillora_desktop_start 3840x2160
export QUILLORA_BUILD_DIR="$build"
if [ -d "$build/bench" ]; then
  for b in "$build"/bench/*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    "$b" --benchmark_counters_tabular=true
  done
fi
while IFS= read -r script; do
  echo "== ${script#$top/}"
  bash "$script"
done < <(find "$top" -path "$top/build" -prune -o -path '*/bench/*.sh' -print | sort)
