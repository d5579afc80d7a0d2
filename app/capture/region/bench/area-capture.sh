#!/usr/bin/env bash
# Area capture speed beside maim -s in the same run, on the benchmark's private desktop:
#   shown:   helper start to its picker shown ("ready"; maim gives no such signal)
#   release: mouse-up of the drag to the PNG on disk (the program's exit)
# Needs QUILLORA_BUILD_DIR (set by `make bench`) and xdotool; starts its own Xvfb when DISPLAY is unset.
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
picker="$build/app/capture/region/quillora-picker"
runs="${RUNS:-10}"
scratch=$(mktemp -d /tmp/quillora-area-bench.XXXXXX)
xvfb_pid=""
cleanup() { [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$scratch"; }
trap cleanup EXIT
if [[ -z "${DISPLAY:-}" ]]; then
  exec 3> "$scratch/display"
  Xvfb -displayfd 3 -screen 0 3840x2160x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do [[ -s "$scratch/display" ]] && break; sleep 0.05; done
  export DISPLAY=":$(head -n1 "$scratch/display")"
fi
now() { date +%s%N; }

drag() { # drag from (200,200) to (1400,900) and print the nanoseconds of the mouse-up
  xdotool mousemove 200 200 mousedown 1 mousemove 800 500 mousemove 1400 900
  local t; t=$(now); xdotool mouseup 1; echo "$t"
}

measure_quillora() {
  local out="$scratch/q$1.png" fifo="$scratch/q$1.fifo"
  mkfifo "$fifo"
  local t0; t0=$(now)
  # The helper cancels when its standard input ends, so it gets one that stays open.
  mkfifo "$fifo.in"
  exec 5<> "$fifo.in"
  "$picker" area "$out" < "$fifo.in" > "$fifo" &
  local pid=$!
  exec 4< "$fifo"
  read -r line <&4
  local t1; t1=$(now)
  local up; up=$(drag)
  wait "$pid"
  local t2; t2=$(now)
  exec 4<&- 5<&-
  [[ -s "$out" ]] || { echo "quillora-picker wrote nothing" >&2; exit 1; }
  echo "$(( (t1 - t0) / 1000 )) $(( (t2 - up) / 1000 ))"
}

measure_maim() {
  local out="$scratch/m$1.png"
  maim -s -u "$out" &
  local pid=$!
  sleep 0.3 # maim tells nobody when its selection is up
  local up; up=$(drag)
  wait "$pid"
  local t2; t2=$(now)
  [[ -s "$out" ]] || { echo "maim wrote nothing" >&2; exit 1; }
  echo "$(( (t2 - up) / 1000 ))"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
: > "$scratch/qs"; : > "$scratch/qr"; : > "$scratch/mr"
for i in $(seq "$runs"); do
  read -r shown release < <(measure_quillora "$i")
  echo "$shown" >> "$scratch/qs"; echo "$release" >> "$scratch/qr"
  measure_maim "$i" >> "$scratch/mr"
done
qs=$(median < "$scratch/qs"); qr=$(median < "$scratch/qr"); mr=$(median < "$scratch/mr")
echo "area capture on $(xdpyinfo 2>/dev/null | awk '/dimensions/{print $2}') over $runs runs (medians, microseconds)"
echo "  quillora-picker: start to shown $qs us, release to PNG $qr us"
echo "  maim -s:         release to PNG $mr us"
awk -v q="$qr" -v m="$mr" 'BEGIN { printf "  ratio release to PNG quillora/maim: %.2f\n", q / m }'
