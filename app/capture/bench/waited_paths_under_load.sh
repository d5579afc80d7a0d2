#!/usr/bin/env bash
# The other paths a user waits on, each once on an idle machine and once with every core kept
# busy by a load generator started here (stress-ng --cpu 0, stopped at the end), wall time with
# CPU time beside it:
#   - the gallery's first page over 10,000 captures (painted, then every visible card's thumbnail),
#     CPU of the whole process over the same span (goal under load: first page < 150 ms);
#   - the stitching engine's add step at 1280x900 and 2560x1800 on one core (taskset), median,
#     with the thread's CPU time (goals: 15 ms and 40 ms);
#   - the session transfer beside a plain TLS stream of the same bytes (goal under load: >= 0.5 of
#     the plain stream), with the benchmark thread's CPU time;
#   - an area capture's release-to-file beside maim -s (app/capture/region/bench/area-capture.sh,
#     which runs its own private X server).
# Programs that are not built are skipped. RUNS shortens the area capture (default 5).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../../.." && pwd)"
build="${QUILLORA_BUILD_DIR:-$top/build}"
work=$(mktemp -d /tmp/quillora-waited-paths.XXXXXX)
load=""
stop_load() { if [ -n "$load" ]; then kill -TERM -- "-$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true; load=""; fi; }
trap 'stop_load; rm -rf "$work"' EXIT
command -v stress-ng >/dev/null || { echo "skip: stress-ng is not installed"; exit 0; }

gallery="$build/bench/bench_gallery_first_page"
engine="$build/bench/bench_scrolling_engine"
transfer="$build/bench/transfer_throughput_bench"
# The library is made once, before any timing, and read by both runs.
if [ -x "$gallery" ]; then QT_QPA_PLATFORM=offscreen "$gallery" 10000 "$work/library" >/dev/null; fi

for state in idle busy; do
  if [ "$state" = busy ]; then
    setsid stress-ng --cpu 0 --quiet >/dev/null 2>&1 &
    load=$!
    sleep 1
    label="every core busy (stress-ng --cpu 0)"
  else
    label="idle"
  fi
  echo "== waited paths, $label"
  if [ -x "$gallery" ]; then
    out=$(QT_QPA_PLATFORM=offscreen "$gallery" 10000 "$work/library")
    value() { echo "$out" | awk -v k="$1" '$1 == k { print $2 }'; }
    printf '  gallery first page over 10000 captures: painted %s ms wall / %s ms CPU; thumbnails ready %s ms / %s ms (goal: first page < 150 ms under load)\n' \
      "$(value first_page_ms)" "$(value first_page_cpu_ms)" "$(value thumbnails_ms)" "$(value thumbnails_cpu_ms)"
  fi
  if [ -x "$engine" ]; then
    echo "  stitching add on one core (Time = median wall, CPU = the thread's; goals 15 ms at 1280x900, 40 ms at 2560x1800):"
    taskset -c 0 "$engine" --benchmark_filter='BM_ProvenEngineAdd' --benchmark_min_time=0.5 2>/dev/null \
      | awk '/BM_ProvenEngineAdd/ { printf "    %s\n", $0 }'
  fi
  if [ -x "$transfer" ]; then
    echo "  session transfer beside the plain TLS stream (goal under load: >= 0.5 of the plain stream):"
    "$transfer" --benchmark_filter='SessionVersusPlainTls' 2>/dev/null | awk '/SessionVersusPlainTls/ { printf "    %s\n", $0 }'
  fi
  if [ -x "$build/app/capture/region/quillora-picker" ] && command -v maim >/dev/null && command -v xdotool >/dev/null; then
    echo "  area capture:"
    (unset DISPLAY; RUNS="${RUNS:-5}" bash "$top/app/capture/region/bench/area-capture.sh" 2>&1 | grep -E "release|ratio release" | sed 's/^/  /') || echo "    area capture benchmark failed"
  fi
  stop_load
done
