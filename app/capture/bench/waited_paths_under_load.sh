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
#     which runs its own private X server);
#   - the resident app's full-screen shortcut-to-file at 1920x1080 (a private desktop of its own),
#     with the card of the capture before still on screen (the app hides it and waits for the
#     screen beneath) and with none, median wall and the app's CPU beside the floor: grab plus
#     encode plus write inside one running process (goal: within 1.5x of the floor).
# Programs that are not built are skipped. RUNS shortens the area capture (default 5); SHORTCUT_RUNS
# the shortcut's (default 7 a case).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../../.." && pwd)"
build="${QUILLORA_BUILD_DIR:-$top/build}"
work=$(mktemp -d /tmp/quillora-waited-paths.XXXXXX)
load=""
stop_load() { if [ -n "$load" ]; then kill -TERM -- "-$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true; load=""; fi; }
app_pid=""
shortcut_ready=""
stop_app() { if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; app_pid=""; fi; }
end_all() {
  stop_load
  stop_app
  if [ -n "$shortcut_ready" ]; then quillora_desktop_stop; fi
  rm -rf "$work"
}
trap end_all EXIT
command -v stress-ng >/dev/null || { echo "skip: stress-ng is not installed"; exit 0; }

gallery="$build/bench/bench_gallery_first_page"
app="$build/app/shell/quillora"
presser="$build/app/capture/quillora-shortcut-to-file"
shot="$build/app/capture/quillora-capture-once"

# The resident app on a private 1920x1080 desktop of its own, past its welcome, with an empty
# library; the screen shows a photo-like backdrop, the same for the app and the floor.
if [ -x "$app" ] && [ -x "$presser" ] && [ -x "$shot" ]; then
  source "$top/scripts/desktop-env.sh"
  quillora_desktop_start 1920x1080
  shortcut_ready=1
  env -u DISPLAY convert -size 960x540 plasma:fractal -scale 200% "$work/backdrop.png"
  # display sets the root background and then reports failure on Xvfb; the picture is there.
  display -window root "$work/backdrop.png" || true
  home="$work/home"
  mkdir -p "$home/.config/quillora" "$work/runtime"; chmod 700 "$work/runtime"
  printf "[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\nhasCompletedWelcome=true\n" > "$home/.config/quillora/quillora.ini"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb "$app" >"$work/app.log" 2>&1 &
  app_pid=$!
  for i in $(seq 1 600); do grep -q "status_icon shade=" "$work/app.log" && break; sleep 0.05; done
  # One capture warms the path up (and its card is gone before the timed ones without a card).
  "$presser" "$home/.quillora/images" 1 >/dev/null || { echo "the resident app did not capture"; stop_app; }
fi
# Median of the first and second columns of lines "wall cpu".
medians() { sort -n -k1,1 "$1" | awk '{ w[NR] = $1 } END { printf "%.1f", (NR % 2) ? w[(NR + 1) / 2] : (w[NR / 2] + w[NR / 2 + 1]) / 2 }'
            printf " / "
            sort -n -k2,2 "$1" | awk '{ c[NR] = $2 } END { printf "%.1f", (NR % 2) ? c[(NR + 1) / 2] : (c[NR / 2] + c[NR / 2 + 1]) / 2 }'; }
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
    # The benchmark's own Time column is the mean per iteration; the median of every add (the
    # thread's CPU time, wall beside it) is what the program prints at its end.
    echo "  stitching add on one core (median of every add: the thread's CPU time, wall beside it; goals 15 ms at 1280x900, 40 ms at 2560x1800):"
    taskset -c 0 "$engine" --benchmark_filter='BM_ProvenEngineAdd|BM_Memcpy' 2>/dev/null \
      | awk '/ProvenEngine.add / { sub(/^ +/, ""); printf "    %s\n", $0 }'
  fi
  if [ -x "$transfer" ]; then
    echo "  session transfer beside the plain TLS stream (goal under load: >= 0.5 of the plain stream):"
    "$transfer" --benchmark_filter='SessionVersusPlainTls' 2>/dev/null | awk '/SessionVersusPlainTls/ { printf "    %s\n", $0 }'
  fi
  if [ -x "$build/app/capture/region/quillora-picker" ] && [ -x "$build/app/shell/region/quillora-region-probe" ] && command -v maim >/dev/null && command -v xdotool >/dev/null; then
    echo "  area capture:"
    (unset DISPLAY; RUNS="${RUNS:-5}" bash "$top/app/capture/region/bench/area-capture.sh" 2>&1 | grep -E "release|ratio release" | sed 's/^/  /') || echo "    area capture benchmark failed"
  fi
  if [ -n "$app_pid" ]; then
    n="${SHORTCUT_RUNS:-7}"
    lib="$home/.quillora/images"
    echo "  resident app, full-screen shortcut to file at 1920x1080 (median of $n: wall ms / the app's CPU ms; goal <= 1.5x the floor):"
    # The floor is taken before and after the app's runs (the load of a shared machine drifts) and
    # the two medians averaged.
    floor_before=$("$shot" --repeat "$n" "$work/floor.png")
    if "$presser" "$lib" "$n" --no-card --pid "$app_pid" > "$work/none.txt" &&
       "$presser" "$lib" "$n" --card --pid "$app_pid" > "$work/card.txt"; then
      floor_after=$("$shot" --repeat "$n" "$work/floor.png")
      floor_wall=$(printf '%s\n%s\n' "$floor_before" "$floor_after" | sed -n 's/.*wall_ms=\([0-9.]*\).*/\1/p' | awk '{ s += $1 } END { printf "%.1f", s / NR }')
      floor_cpu=$(printf '%s\n%s\n' "$floor_before" "$floor_after" | sed -n 's/.*cpu_ms=\([0-9.]*\).*/\1/p' | awk '{ s += $1 } END { printf "%.1f", s / NR }')
      none=$(medians "$work/none.txt"); card=$(medians "$work/card.txt")
      printf '    no card on screen:               %s\n' "$none"
      printf '    the last card on screen:         %s\n' "$card"
      printf '    floor: grab+encode+write in process %s / %s (before and after the app'"'"'s runs, averaged)\n' "$floor_wall" "$floor_cpu"
      awk -v n="${none%% *}" -v c="${card%% *}" -v f="$floor_wall" \
        'BEGIN { printf "    shortcut-to-file / floor: no card %.2f, card on screen %.2f (goal <= 1.5)\n", n / f, c / f }'
    else
      echo "    shortcut benchmark failed"
    fi
  fi
  stop_load
done
