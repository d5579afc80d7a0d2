#!/usr/bin/env bash
# How long the app takes to end on SIGTERM in the middle of a scrolling capture (a dragged area
# over a 15,000-pixel page, the capture running), beside the same signal to the app doing nothing,
# measured in the same round: wall time from the signal to the process's end and the CPU the
# process spent meanwhile, for each, and the ratio. Goal: the capture's quit within 2 s wall, as
# the README says. QUILLORA_BENCH_ROUNDS (default 3) rounds; QUILLORA_BENCH_STRESS=1 runs them
# beside `stress-ng --cpu 0`.
# The end-to-end test program drives the app (its own display, window manager and bus).
set -euo pipefail
build="$(cd "${QUILLORA_BUILD_DIR:-build}" && pwd)"
tests="$build/app/scrolling/controller/tests/scrolling_app_e2e_tests"
[ -x "$tests" ] || { echo "skipped: $tests not built"; exit 0; }
here="$(cd "$(dirname "$0")/../tests" && pwd)"
dir=$(mktemp -d)
stress=""
cleanup() { [ -n "$stress" ] && kill "$stress" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
if [ "${QUILLORA_BENCH_STRESS:-0}" = 1 ] && command -v stress-ng >/dev/null; then
  stress-ng --cpu 0 --quiet >/dev/null 2>&1 &
  stress=$!
  echo "beside stress-ng --cpu 0"
fi
rounds="${QUILLORA_BENCH_ROUNDS:-3}"
for round in $(seq 1 "$rounds"); do
  (cd "$here" && "$tests" --gtest_filter='ScrollingApp.ATerminateSignal*' >"$dir/round$round.log" 2>&1) ||
    { echo "round $round failed:"; tail -n 40 "$dir/round$round.log"; exit 1; }
done
cat "$dir"/round*.log | awk '
  /^quit_figures / {
    split($2, d, "="); split($3, w, "="); split($4, c, "=")
    n[d[2]]++; wall[d[2]] += w[2]; cpu[d[2]] += c[2]
    if (w[2] > worst[d[2]]) worst[d[2]] = w[2]
  }
  END {
    if (!n["idle"] || !n["capture"]) { print "no figures"; exit 1 }
    for (k in n) printf "%-8s rounds %d  wall %.0f ms (worst %.0f)  cpu %.0f ms\n", k, n[k], wall[k] / n[k], worst[k], cpu[k] / n[k]
    ci = cpu["idle"] / n["idle"]
    printf "ratio capture/idle: wall %.2f, cpu %.2f\n", (wall["capture"] / n["capture"]) / (wall["idle"] / n["idle"]), (ci > 0 ? (cpu["capture"] / n["capture"]) / ci : 0)
    printf "goal: capture quit within 2000 ms wall: %s (worst %.0f ms)\n", (worst["capture"] <= 2000 ? "met" : "missed"), worst["capture"]
  }'
