#!/usr/bin/env bash
# quillora-record beside ffmpeg's x11grab with the same encoder settings (libx265 ultrafast, same CRF,
# key frames and no B-frames, hvc1, faststart), both recording the animator on a private 1920×1080
# desktop with a compositing manager, at 30 and 60 fps. Prints CPU seconds per second of video
# (user + system of the whole process), wall time and dropped frames, and the ratio to the baseline.
# Dropped frames are the slots of the frame rate that got no fresh picture: for quillora-record the
# ticks it missed (its summary), for ffmpeg the pictures it repeated to keep its constant rate
# ("dup=" in its statistics) plus any missing at the end.
# QUILLORA_BENCH_SECONDS shortens the runs (default 30).
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-$(cd "$(dirname "$0")/../../../../build" && pwd)}"
record="$build/app/recording/engine/quillora-record"
animator="$build/app/recording/engine/tests/recording_animator"
seconds="${QUILLORA_BENCH_SECONDS:-30}"
[ -x "$record" ] && [ -x "$animator" ] || { echo "build quillora-record and recording_animator first" >&2; exit 1; }

scratch=$(mktemp -d /tmp/quillora-record-bench.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$scratch"; }
trap cleanup EXIT

n=""
for candidate in $(seq 200 260); do
  if [ ! -e "/tmp/.X${candidate}-lock" ] && [ ! -e "/tmp/.X11-unix/X${candidate}" ]; then n=$candidate; break; fi
done
[ -n "$n" ] || { echo "no free X display" >&2; exit 1; }
Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp +extension Composite -ac -noreset >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=":$n"
for i in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
picom --backend xrender --no-fading-openclose >/dev/null 2>&1 &
pids+=($!)
"$animator" --geometry 1920x1080+0+0 --fps 60 >/dev/null 2>&1 &
pids+=($!)
for i in $(seq 1 100); do xprop -root _NET_CLIENT_LIST >/dev/null 2>&1; [ -n "$(xdotool search --name . 2>/dev/null || true)" ] && break; sleep 0.05; done

measure() { # prints "user+sys wall" of the command
  /usr/bin/time -f "%U %S %e" -o "$scratch/time" "$@" >"$scratch/out" 2>"$scratch/err" || { cat "$scratch/err" >&2; return 1; }
  awk '{printf "%.2f %.2f\n", $1 + $2, $3}' "$scratch/time"
}

printf "%-4s %-16s %12s %10s %8s %8s %10s\n" fps recorder "cpu s/s" "wall s" frames dropped "cpu ratio"
for fps in 30 60; do
  # Ours: prewarm 1 s, then the recording; the summary counts written and dropped frames.
  read -r cpu wall < <(measure "$record" --fps "$fps" --prewarm 1 --duration "$seconds" --no-mic --no-system-audio --root "$scratch/rec")
  split=$(grep -o 'dropped by capture=[0-9]* by encoder=[0-9]*' "$scratch/err" | tail -1 || true)
  written=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["framesWritten"])' "$scratch/out")
  dropped=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["framesDropped"])' "$scratch/out")
  ours=$(awk -v c="$cpu" -v s="$seconds" 'BEGIN{printf "%.3f", c / s}')
  # Baseline: the same encoder through ffmpeg's own grabber.
  read -r bcpu bwall < <(measure ffmpeg -y -v error -stats -f x11grab -draw_mouse 1 -framerate "$fps" -video_size 1920x1080 -i ":$n" \
    -t "$seconds" -c:v libx265 -preset ultrafast -tune zerolatency -crf 23 \
    -x265-params "keyint=$((4 * fps)):min-keyint=1:bframes=0:log-level=error" -tag:v hvc1 -movflags +faststart \
    "$scratch/baseline.mp4")
  bframes=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$scratch/baseline.mp4")
  bdropped=$(( fps * ${seconds%.*} - bframes )); [ "$bdropped" -lt 0 ] && bdropped=0
  dup=$(tr '\r' '\n' <"$scratch/err" | grep -o 'dup=[0-9]*' | tail -1 | cut -d= -f2)
  bdropped=$(( bdropped + ${dup:-0} ))
  base=$(awk -v c="$bcpu" -v s="$seconds" 'BEGIN{printf "%.3f", c / s}')
  ratio=$(awk -v a="$ours" -v b="$base" 'BEGIN{printf "%.2f", a / b}')
  printf "%-4s %-16s %12s %10s %8s %8s %10s\n" "$fps" quillora-record "$ours" "$wall" "$written" "$dropped" "$ratio"
  printf "%-4s %-16s %12s %10s %8s %8s %10s\n" "$fps" "ffmpeg x11grab" "$base" "$bwall" "$bframes" "$bdropped" "1.00"
  [ -n "$split" ] && echo "     (quillora-record: $split)"
  rm -rf "$scratch/rec" "$scratch/baseline.mp4"
done
echo "goal: cpu ratio at most 0.85, no more drops than the baseline, under 1 % dropped at 30 fps"
