#!/usr/bin/env bash
# Capture time of a GTK text view (mousepad, 1,200 numbered lines) and of a long page in Firefox
# ESR, each picked with a click by quillora-scroll-capture, beside scrolling the same distance by
# hand at one view per 0.3 s (Page Down every 0.3 s, measured in the same round). Prints wall and
# CPU time of each capture (the capture's process) and of the hand, the application's CPU
# meanwhile, the image's height and the capture's ratio to the hand (goal: at most 1.5 x the
# hand's wall time). QUILLORA_BENCH_STRESS=1 runs the rounds again beside `stress-ng --cpu 0`
# (=only: only there). QUILLORA_BENCH_LOGS=DIR keeps each capture's log there.
# Runs inside scripts/bench.sh's desktop (DISPLAY and the accessibility bus set).
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
tool="$build/app/scrolling/controller/quillora-scroll-capture"
[ -x "$tool" ] || { echo "skipped: $tool not built"; exit 0; }
command -v xdotool >/dev/null || { echo "skipped: no xdotool"; exit 0; }
dir=$(mktemp -d)
app=""
stress=""
cleanup() {
  [ -n "$stress" ] && kill "$stress" 2>/dev/null
  [ -n "$app" ] && kill "$app" 2>/dev/null && wait "$app" 2>/dev/null
  rm -rf "$dir" 2>/dev/null || true
}
trap cleanup EXIT

# User and system CPU seconds of a process and its children so far.
cpu_of() {
  local total=0 pid
  for pid in $(pgrep -P "$1" 2>/dev/null || true) "$1"; do
    read -r -a f < <(sed 's/^.*) //' "/proc/$pid/stat" 2>/dev/null || true)
    [ "${#f[@]}" -gt 13 ] && total=$((total + f[11] + f[12]))
  done
  awk -v t="$total" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }'
}

# Waits for a visible window whose name matches, prints its id.
window_named() {
  local w=""
  for _ in $(seq 1 300); do
    w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -1 || true)
    [ -n "$w" ] && break
    sleep 0.1
  done
  echo "$w"
}

# One round for the application in $app with window $window: the hand (Page Down every 0.3 s,
# `presses` of them, from the top), then the capture picked at the view's middle.
round() {
  local label="$1" presses="$2" window="$3"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  local pick="$((X + WIDTH / 2)),$((Y + HEIGHT / 2))"
  xdotool windowactivate --sync "$window" key --clearmodifiers ctrl+Home >/dev/null 2>&1 || true
  sleep 0.5
  local a0 a1 hw
  a0=$(cpu_of "$app")
  /usr/bin/time -f "%e" -o "$dir/hand" xdotool key --clearmodifiers --delay 300 --repeat "$presses" Page_Down >/dev/null 2>&1
  a1=$(cpu_of "$app")
  hw=$(cat "$dir/hand")
  local hc
  hc=$(awk -v a="$a0" -v b="$a1" 'BEGIN { printf "%.2f", b - a }')
  xdotool windowactivate --sync "$window" key --clearmodifiers ctrl+Home >/dev/null 2>&1 || true
  sleep 0.5
  a0=$(cpu_of "$app")
  if ! QT_QPA_PLATFORM=xcb /usr/bin/time -f "%e %U %S" -o "$dir/time" "$tool" --pick "$pick" -o "$dir/shot.png" >"$dir/out" 2>&1; then
    echo "$label: the capture failed"; tail -5 "$dir/out"; return 0
  fi
  a1=$(cpu_of "$app")
  [ -n "${QUILLORA_BENCH_LOGS:-}" ] && cp "$dir/out" "$QUILLORA_BENCH_LOGS/$(echo "$label" | tr ' ' '_').log"
  local h route
  h=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print(struct.unpack(">I", d[20:24])[0])' "$dir/shot.png")
  route=$(grep -o 'route=[a-z]*' "$dir/out" | head -1 || echo "route=?")
  awk -v l="$label" -v r="$route" -v h="$h" -v hw="$hw" -v hc="$hc" -v a0="$a0" -v a1="$a1" '{
    printf "%s (%s): image %d rows\n", l, r, h
    printf "  hand, one view per 0.3 s: wall %.2f s, application cpu %.2f s\n", hw, hc
    printf "  capture: wall %.2f s, cpu %.2f s, application cpu %.2f s\n", $1, $2 + $3, a1 - a0
    printf "  capture / hand wall %.2f (goal <= 1.5)\n", $1 / hw }' "$dir/time"
}

mousepad_rounds() {
  command -v mousepad >/dev/null || { echo "skipped: no mousepad"; return 0; }
  awk 'BEGIN { for (i = 1; i <= 1200; i++) printf "%05d  The quick brown fox jumps over the lazy dog, line %d of the text view\n", i, i }' >"$dir/lines.txt"
  # A profile of its own, so a saved session of the user's is not restored.
  XDG_CONFIG_HOME="$dir/config" mousepad "$dir/lines.txt" >"$dir/mousepad.log" 2>&1 &
  app=$!
  local window
  window=$(window_named 'lines.txt')
  [ -n "$window" ] || { echo "skipped: mousepad showed no window"; kill "$app"; app=""; return 0; }
  xdotool windowsize --sync "$window" 900 800 >/dev/null 2>&1 || true
  sleep 1
  # The view shows about 36 lines of 20 rows: 1,200 lines are 34 views.
  round "mousepad 1,200 lines $1" 34 "$window"
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null || true
  app=""
}

firefox_rounds() {
  command -v firefox-esr >/dev/null || { echo "skipped: no firefox-esr"; return 0; }
  python3 - >"$dir/page.html" <<'EOF'
words = "scroll capture page rows join frame band stitch image count press block colour line text screen keys travel proof seam".split()
colours = ["#c83232", "#32a046", "#3246c8", "#d2a01e", "#8c32b4"]
out = ["<!doctype html><html><head><title>Paragraphs</title><style>body{margin:0;background:#fff;width:900px}"
       "p{margin:0;height:120px;overflow:hidden;padding:0 16px;font:16px/20px 'DejaVu Sans',sans-serif;color:#111}"
       "div.b{height:80px}</style></head><body>"]
for i in range(79):
    out.append("<p>%d. Paragraph %d:%s</p>" % (i + 1, i + 1, "".join(" " + words[(i * 7 + w * (i % 5 + 3)) % 20] for w in range(40))))
    out.append('<div class="b" style="background:%s"></div>' % colours[i % 5])
out.append("</body></html>")
print("".join(out))
EOF
  mkdir -p "$dir/profile"
  printf '%s\n' 'user_pref("browser.shell.checkDefaultBrowser", false);' 'user_pref("datareporting.policy.dataSubmissionEnabled", false);' \
    'user_pref("browser.aboutwelcome.enabled", false);' 'user_pref("browser.startup.homepage_override.mstone", "ignore");' >"$dir/profile/user.js"
  GNOME_ACCESSIBILITY=1 firefox-esr --no-remote --profile "$dir/profile" --width 1100 --height 860 "file://$dir/page.html" >"$dir/firefox.log" 2>&1 &
  app=$!
  local window
  window=$(window_named 'Paragraphs')
  [ -n "$window" ] || { echo "skipped: firefox showed no page"; kill "$app"; app=""; return 0; }
  sleep 3 # its page's accessibility tree comes after the page shows
  # 15,800 rows in a view of about 740: 22 views.
  round "firefox-esr 15,800 rows $1" 22 "$window"
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null || true
  app=""
}

if [ "${QUILLORA_BENCH_STRESS:-0}" != only ]; then
  mousepad_rounds idle
  firefox_rounds idle
fi
if [ "${QUILLORA_BENCH_STRESS:-0}" != 0 ] && command -v stress-ng >/dev/null; then
  stress-ng --cpu 0 --timeout 900 >/dev/null 2>&1 &
  stress=$!
  sleep 1
  mousepad_rounds "under stress-ng --cpu 0"
  firefox_rounds "under stress-ng --cpu 0"
fi
