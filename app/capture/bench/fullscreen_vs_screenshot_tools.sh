#!/usr/bin/env bash
# Time from a full-screen capture request to the PNG on disk, for Quillora's capture path and for
# scrot and maim, on the same display with the same screen-like content, as whole processes.
# Prints the median of each, the ratio against the faster of the two tools, and the file sizes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../../.." && pwd)"
build="${QUILLORA_BUILD_DIR:-$top/build}"
shot="$build/app/capture/quillora-capture-once"
runs="${RUNS:-9}"
[ -x "$shot" ] || { echo "missing $shot (build first)"; exit 1; }
source "$top/scripts/desktop-env.sh"
work=$(mktemp -d /tmp/quillora-shot-bench.XXXXXX)
trap 'quillora_desktop_stop; rm -rf "$work"' EXIT

words="Quillora captures the screen and saves every capture as a PNG file in the library. "

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

time_ms() { # command...; prints elapsed milliseconds
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s%N)
  echo $(( (end - start) / 1000000 ))
}

for size in 1920x1080 3840x2160; do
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
  declare -A times=()
  for i in $(seq 1 "$runs"); do
    times[quillora]+="$(time_ms "$shot" "$work/q.png") "
    times[scrot]+="$(time_ms scrot -o "$work/s.png") "
    times[maim]+="$(time_ms maim "$work/m.png") "
  done
  q=$(echo ${times[quillora]} | tr ' ' '\n' | median)
  s=$(echo ${times[scrot]} | tr ' ' '\n' | median)
  m=$(echo ${times[maim]} | tr ' ' '\n' | median)
  best=$(( s < m ? s : m ))
  qs=$(stat -c %s "$work/q.png"); ss=$(stat -c %s "$work/s.png"); ms=$(stat -c %s "$work/m.png")
  smallest=$(( ss < ms ? ss : ms ))
  echo "full screen $size, median of $runs runs: quillora ${q} ms, scrot ${s} ms, maim ${m} ms"
  awk -v q="$q" -v b="$best" -v qs="$qs" -v ss="$ss" -v ms="$ms" -v sm="$smallest" 'BEGIN {
    printf "  speed: faster tool / quillora = %.2fx (goal >= 2x)\n", (q > 0 ? b / q : 0);
    printf "  file size: quillora %d bytes, scrot %d, maim %d; quillora / smaller = %.2f (goal <= 1.25)\n", qs, ss, ms, qs / sm;
  }'
  quillora_desktop_stop
  unset times
done
