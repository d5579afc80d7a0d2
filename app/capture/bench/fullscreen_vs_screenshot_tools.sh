#!/usr/bin/env bash
# Full-screen capture cost beside scrot and maim, idle and with every core busy, for the one-shot
# capture tool, the resident app's shortcut-to-file and the in-process floor (capture_cost.py),
# on screen-like content at 1920x1080 and 3840x2160; then the app's RSS over 100 captures; then
# the one-shot tool beside scrot on screens of few colours at 1920x1080 (one colour all over, and
# an interface of panels, bars and text in under 256 colours), where the file is a palette image.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../../.." && pwd)"
build="${QUILLORA_BUILD_DIR:-$top/build}"
shot="$build/app/capture/quillora-capture-once"
app="$build/app/shell/quillora"
runs="${RUNS:-7}"
[ -x "$shot" ] || { echo "missing $shot (build first)"; exit 1; }
source "$top/scripts/desktop-env.sh"
work=$(mktemp -d /tmp/quillora-shot-bench.XXXXXX)
app_pid=""
stop_app() { if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; app_pid=""; fi; }
trap 'stop_app; quillora_desktop_stop; rm -rf "$work"' EXIT

words="Quillora captures the screen and saves every capture as a PNG file in the library. "

for size in ${SIZES:-1920x1080 3840x2160}; do
  quillora_desktop_pids=()
  quillora_desktop_start "$size"
  w=${size%x*}; h=${size#*x}
  # Screen-like content: text columns on a light background beside a photo-like block.
  lines=()
  for y in $(seq 40 18 $((h - 40))); do lines+=(-annotate "+40+$y" "$words$words"); done
  env -u DISPLAY convert -size "$((w / 3))x$((h / 2))" plasma:fractal "$work/photo.png"
  env -u DISPLAY convert -size "${w}x${h}" xc:'#f5f5f7' -fill '#1d1d1f' -pointsize 13 "${lines[@]}" \
    "$work/photo.png" -geometry "+$((w * 3 / 5))+80" -composite "$work/backdrop.png"
  # display sets the root background and then reports failure on Xvfb; the picture is there.
  display -window root "$work/backdrop.png" || true

  # The resident app, past its welcome, with an empty library of its own.
  home="$work/home-$size"
  mkdir -p "$home/.config/quillora" "$work/runtime-$size"; chmod 700 "$work/runtime-$size"
  printf "[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\nhasCompletedWelcome=true\n" > "$home/.config/quillora/quillora.ini"
  extra=()
  if [ -x "$app" ]; then
    HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$work/runtime-$size" QT_QPA_PLATFORM=xcb \
      QUILLORA_MEMORY_LOG=1 "$app" >"$work/app-$size.log" 2>&1 &
    app_pid=$!
    for i in $(seq 1 600); do grep -q "status_icon shade=" "$work/app-$size.log" && break; sleep 0.05; done
    extra=(--app-pid "$app_pid" --library "$home/.quillora/images" --presser "$build/app/capture/quillora-shortcut-to-file")
    [ "$size" = 1920x1080 ] && extra+=(--rss-captures "${RSS_CAPTURES:-100}" --app-log "$work/app-$size.log")
  fi
  python3 "$here/capture_cost.py" --shot "$shot" --work "$work" --size "$size" --runs "$runs" "${extra[@]}"
  stop_app
  quillora_desktop_stop
done

# Screens of few colours: the capture writes a palette image, and what it costs beyond the grab is
# counting the colours and mapping the pixels to them. Each run also breaks the one-shot tool's
# wall time down by phase (start, display look-up, grab, colour count, strips, write, exit) beside
# both programs' context switches, idle and busy.
few_size=1920x1080
for screen in "one colour" "interface under 256 colours"; do
  quillora_desktop_pids=()
  quillora_desktop_start "$few_size"
  w=${few_size%x*}; h=${few_size#*x}
  if [ "$screen" = "one colour" ]; then
    env -u DISPLAY convert -size "${w}x${h}" xc:'#ececec' "$work/few.png"
  else
    # A top bar, a side panel, a content area, lines of text in a few greys: no anti-aliasing,
    # so the colours stay few.
    text=()
    for y in $(seq 70 22 $((h - 30))); do text+=(-annotate "+270+$y" "$words"); done
    env -u DISPLAY convert -size "${w}x${h}" xc:'#f2f2f4' +antialias \
      -fill '#3c3c40' -draw "rectangle 0,0 $w,28" -fill '#dedee2' -draw "rectangle 0,28 240,$h" \
      -fill '#5a5a60' -draw "rectangle 12,50 228,74" -fill '#1d1d1f' -pointsize 13 "${text[@]}" \
      -colors 200 "$work/few.png"
  fi
  display -window root "$work/few.png" || true
  python3 "$here/capture_cost.py" --shot "$shot" --work "$work" --size "$few_size" --runs "$runs" --screen "$screen" --trace
  quillora_desktop_stop
done
