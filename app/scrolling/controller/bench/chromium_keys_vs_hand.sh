#!/usr/bin/env bash
# Capture time of a long Chromium page: a page of numbered paragraphs and 80-pixel coloured blocks,
# about 20 views tall, captured whole by quillora-scroll-capture on the keys route (the page
# picked) and on the wheel route (an area dragged over it), beside scrolling the page by the same
# distance by hand at one view per 0.3 s (measured in the same round: Page Down every 0.3 s). Prints wall and CPU time of each, the CPU per view and
# the keys route's ratio to the hand (goals: at most 1.5 x the hand's wall time, at most 0.2 s of
# CPU per view). QUILLORA_BENCH_LOGS=DIR keeps each capture's log there. QUILLORA_BENCH_STRESS=1 runs the captures again beside `stress-ng --cpu 0` (=only: only there).
# QUILLORA_BENCH_WHEEL=0 leaves the wheel route out (a minute a round), for comparing keys-route builds.
# Runs inside scripts/bench.sh's desktop (DISPLAY and the accessibility bus set).
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
bin="$build/app/scrolling/controller"
tool="$bin/quillora-scroll-capture"
[ -x "$tool" ] || { echo "skipped: $tool not built"; exit 0; }
[ -x /usr/bin/chromium ] || { echo "skipped: no chromium"; exit 0; }
command -v xdotool >/dev/null || { echo "skipped: no xdotool"; exit 0; }
units="${QUILLORA_BENCH_UNITS:-79}" # 200 rows each: 15,800 rows
dir=$(mktemp -d)
browser=""
stress=""
cleanup() {
  [ -n "$stress" ] && kill "$stress" 2>/dev/null
  [ -n "$browser" ] && kill "$browser" 2>/dev/null && wait "$browser" 2>/dev/null
  rm -rf "$dir" 2>/dev/null || true
}
trap cleanup EXIT

python3 - "$units" >"$dir/page.html" <<'EOF'
import sys
units = int(sys.argv[1])
words = "scroll capture page rows join frame band stitch image count press block colour line text screen keys travel proof seam".split()
colours = ["#c83232", "#32a046", "#3246c8", "#d2a01e", "#8c32b4"]
out = ["<!doctype html><html><head><title>Paragraphs</title><style>body{margin:0;background:#fff;width:900px}"
       "p{margin:0;height:120px;overflow:hidden;padding:0 16px;font:16px/20px 'DejaVu Sans',sans-serif;color:#111}"
       "div.b{height:80px}</style></head><body>"]
for i in range(units):
    out.append("<p>%d. Paragraph %d:%s</p>" % (i + 1, i + 1, "".join(" " + words[(i * 7 + w * (i % 5 + 3)) % 20] for w in range(40))))
    out.append('<div class="b" style="background:%s"></div>' % colours[i % 5])
out.append("</body></html>")
print("".join(out))
EOF

/usr/bin/chromium --no-sandbox --test-type --no-first-run --no-default-browser-check --disable-gpu --disable-extensions \
  --password-store=basic --force-renderer-accessibility --force-color-profile=srgb --force-device-scale-factor=1 \
  --user-data-dir="$dir/profile" --window-position=40,40 --window-size=1100,860 "file://$dir/page.html" >"$dir/chromium.log" 2>&1 &
browser=$!
window=""
for _ in $(seq 1 300); do
  window=$(xdotool search --onlyvisible --name 'Paragraphs' 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || { echo "skipped: chromium showed no page"; exit 0; }
sleep 2 # the page's accessibility tree is built after it shows
eval "$(xdotool getwindowgeometry --shell "$window")"
# A point in the page and an area inside its view (below the browser's own bars).
pick="$((X + 300)),$((Y + HEIGHT / 2))"
area="$((X + 20)),$((Y + 140)),900,$((HEIGHT - 170))"

# Wall, user+system CPU seconds of one run and the image's height.
measure() {
  /usr/bin/time -f "%e %U %S" -o "$dir/time" "$@" >"$dir/out" 2>&1 || { tail -5 "$dir/out"; return 1; }
  local h
  h=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print(struct.unpack(">I", d[20:24])[0])' "$dir/shot.png")
  awk -v h="$h" '{ printf "%.2f %.2f %d", $1, $2 + $3, h }' "$dir/time"
}
view=$((HEIGHT - 51)) # the page's view in this window: the window less Chromium's tab strip and toolbar

# User and system CPU seconds of every process of this browser so far.
browser_cpu() {
  local total=0 pid
  for pid in $(pgrep -f -- "--user-data-dir=$dir/profile" || true); do
    read -r -a f < <(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null || true)
    [ "${#f[@]}" -gt 13 ] && total=$((total + f[11] + f[12]))
  done
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}

# The baseline, measured in the same round: the page scrolled by hand from its top to its end, one
# view (Page Down) every 0.3 s; its wall time and the browser's CPU meanwhile.
hand() {
  local presses=$(( (units * 200 - view + view - 1) / view ))
  xdotool windowactivate --sync "$window" key --clearmodifiers ctrl+Home >/dev/null 2>&1 || true
  sleep 0.5
  local c0 c1
  c0=$(browser_cpu)
  /usr/bin/time -f "%e" -o "$dir/hand" xdotool key --clearmodifiers --delay 300 --repeat "$presses" Page_Down >/dev/null 2>&1
  c1=$(browser_cpu)
  awk -v c0="$c0" -v c1="$c1" '{ printf "%.2f %.2f", $1, c1 - c0 }' "$dir/hand"
}

round() {
  local label="$1"
  read -r hw hc <<<"$(hand)"
  xdotool windowactivate --sync "$window" key --clearmodifiers ctrl+Home >/dev/null 2>&1 || true
  sleep 0.5
  read -r kw kc kh <<<"$(QT_QPA_PLATFORM=xcb measure "$tool" --pick "$pick" -o "$dir/shot.png")"
  grep -o 'route=[a-z]*' "$dir/out" | head -1 || true
  [ -n "${QUILLORA_BENCH_LOGS:-}" ] && cp "$dir/out" "$QUILLORA_BENCH_LOGS/keys-$label.log"
  local ww=0 wc=0 wh=1
  if [ "${QUILLORA_BENCH_WHEEL:-1}" != 0 ]; then
    xdotool windowactivate --sync "$window" key --clearmodifiers ctrl+Home >/dev/null 2>&1 || true
    sleep 0.5
    read -r ww wc wh <<<"$(QT_QPA_PLATFORM=xcb measure "$tool" --area "$area" -o "$dir/shot.png")"
    grep -o 'route=[a-z]*' "$dir/out" | head -1 || true
    [ -n "${QUILLORA_BENCH_LOGS:-}" ] && cp "$dir/out" "$QUILLORA_BENCH_LOGS/wheel-$label.log"
  fi
  awk -v l="$label" -v kw="$kw" -v kc="$kc" -v kh="$kh" -v ww="$ww" -v wc="$wc" -v wh="$wh" -v view="$view" -v hand="$hw" -v hc="$hc" 'BEGIN {
    views = kh / view
    printf "%s: page %d rows, %.1f views of %d rows\n", l, kh, views, view
    printf "  hand, one view per 0.3 s: wall %.2f s, browser cpu %.2f s\n", hand, hc
    printf "  keys route:  wall %.2f s, cpu %.2f s (%.3f s a view), image %d rows\n", kw, kc, kc / views, kh
    printf "  wheel route: wall %.2f s, cpu %.2f s (%.3f s a view), image %d rows\n", ww, wc, wc / (wh / view), wh
    printf "  keys / hand wall %.2f (goal <= 1.5), keys cpu a view %.3f s (goal <= 0.2)\n", kw / hand, kc / views }'
}

[ "${QUILLORA_BENCH_STRESS:-0}" = only ] || round "idle"
if [ "${QUILLORA_BENCH_STRESS:-0}" != 0 ] && command -v stress-ng >/dev/null; then
  stress-ng --cpu 0 --timeout 600 >/dev/null 2>&1 &
  stress=$!
  sleep 1
  round "under stress-ng --cpu 0"
fi
