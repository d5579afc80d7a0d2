#!/usr/bin/env bash
# Capture time beside the mover alone: a Qt pane over a 20,000-pixel page, captured whole by
# quillora-scroll-capture (position route) and moved from its top to its end by the same mover
# without frames or joins. Prints wall and CPU time of each and their ratios (goal: capture at most
# 1.2 x the mover). Runs inside scripts/bench.sh's desktop (DISPLAY and the accessibility bus set).
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
bin="$build/app/scrolling/controller"
for f in "$bin/tests/scroll_fixture" "$bin/quillora-scroll-capture" "$bin/scroll_mover_alone"; do
  [ -x "$f" ] || { echo "skipped: $f not built"; exit 0; }
done
dir=$(mktemp -d)
fixture=""
cleanup() { [ -n "$fixture" ] && kill "$fixture" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$bin/tests/scroll_fixture" "$dir/page.png" --height 20000 >"$dir/fixture.log" 2>&1 &
fixture=$!
for _ in $(seq 1 300); do grep -q '^fixture' "$dir/fixture.log" && break; sleep 0.1; done
read -r _ vx vy _ <<<"$(grep '^fixture' "$dir/fixture.log")"
point="$((vx + 200)),$((vy + 200))"

# Wall, user+system CPU seconds of one run.
measure() { /usr/bin/time -f "%e %U %S" -o "$dir/time" "$@" >"$dir/out" 2>&1 || { cat "$dir/out"; return 1; }
            awk '{ printf "%.2f %.2f", $1, $2 + $3 }' "$dir/time"; }
read -r mw mc <<<"$(measure "$bin/scroll_mover_alone" "$point")"
read -r cw cc <<<"$(QT_QPA_PLATFORM=xcb measure "$bin/quillora-scroll-capture" --pick "$point" -o "$dir/out.png")"
grep -o 'written .*' "$dir/out" || true
echo "mover alone: wall ${mw} s, cpu ${mc} s"
echo "capture:     wall ${cw} s, cpu ${cc} s"
awk -v cw="$cw" -v mw="$mw" -v cc="$cc" -v mc="$mc" 'BEGIN { printf "ratio wall %.2f (goal <= 1.2), cpu %.2f\n", cw / mw, (mc > 0 ? cc / mc : 0) }'
