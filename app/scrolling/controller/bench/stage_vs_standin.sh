#!/usr/bin/env bash
# The capture stage's cost on a whole capture: a Qt pane over a 20,000-pixel page captured by
# quillora-scroll-capture under picom, once with the small stand-in pill (the baseline) and once
# with the app's stage (dimmed screen, ring, live card with its strips, pill). Prints wall and CPU
# time and the feed's frames a second of each, and their ratios (goals: time <= 1.05 x, frames a
# second >= 0.95 x). Runs inside scripts/bench.sh's desktop (DISPLAY and the accessibility bus set).
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
bin="$build/app/scrolling/controller"
for f in "$bin/tests/scroll_fixture" "$bin/quillora-scroll-capture"; do
  [ -x "$f" ] || { echo "skipped: $f not built"; exit 0; }
done
command -v picom >/dev/null || { echo "skipped: picom not installed"; exit 0; }
dir=$(mktemp -d)
fixture="" picom=""
cleanup() { [ -n "$fixture" ] && kill "$fixture" 2>/dev/null; [ -n "$picom" ] && kill "$picom" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
picom --backend xrender --config /dev/null >"$dir/picom.log" 2>&1 &
picom=$!
QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$bin/tests/scroll_fixture" "$dir/page.png" --height 20000 >"$dir/fixture.log" 2>&1 &
fixture=$!
for _ in $(seq 1 300); do grep -q '^fixture' "$dir/fixture.log" && break; sleep 0.1; done
read -r _ vx vy _ <<<"$(grep '^fixture' "$dir/fixture.log")"
point="$((vx + 200)),$((vy + 200))"

# One capture: prints wall s, CPU s (user + system), frames a second of its feed.
capture() {
  QT_QPA_PLATFORM=xcb /usr/bin/time -f "%e %U %S" -o "$dir/time" "$bin/quillora-scroll-capture" --pick "$point" "$@" -o "$dir/out.png" \
    >"$dir/out" 2>&1 || { cat "$dir/out" >&2; return 1; }
  grep -o 'written .*' "$dir/out" >&2 || true
  grep -o 'stage_shown compositing=[a-z]*' "$dir/out" >&2 || true
  local feed
  feed=$(grep -o 'feed_stopped frames=[0-9]* seconds=[0-9.]*' "$dir/out" | tail -1)
  awk -v feed="$feed" '{ split(feed, f, /[= ]/); fps = (f[5] > 0 ? f[3] / f[5] : 0); printf "%.2f %.2f %.2f", $1, $2 + $3, fps }' "$dir/time"
}
read -r bw bc bf <<<"$(capture)"
read -r sw sc sf <<<"$(capture --stage screen)"
echo "stand-in pill: wall ${bw} s, cpu ${bc} s, feed ${bf} frames/s"
echo "stage:         wall ${sw} s, cpu ${sc} s, feed ${sf} frames/s"
awk -v sw="$sw" -v bw="$bw" -v sc="$sc" -v bc="$bc" -v sf="$sf" -v bf="$bf" 'BEGIN {
  printf "ratio wall %.2f (goal <= 1.05), cpu %.2f, feed frames/s %.2f (goal >= 0.95)\n", sw / bw, (bc > 0 ? sc / bc : 0), (bf > 0 ? sf / bf : 0) }'
