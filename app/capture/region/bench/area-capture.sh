#!/usr/bin/env bash
# Area capture speed beside maim -s in the same run, on the benchmark's private desktop. Every
# figure is a median in microseconds; the X server is the witness wherever a program's own
# report could flatter it (tools/quillora-region-probe watches its events on a connection of its
# own). What is compared:
#   ready:   command start to its selection cursor on screen (XFixes cursor change: the program
#            has grabbed the pointer with its crosshair), quillora-picker against maim -s; and,
#            for the helper alone, start to its own "ready" line
#   release: mouse-up of the drag to the PNG on disk (the program's exit)
#   space:   in the app's region capture (the app's flow with its helper), Space pressed through
#            XTEST to the app's window picker mapped on screen (MapNotify), to its drawing on
#            screen (a pixel of its hint badge read back from the server), and to the flow's
#            switch done (helper stopped). maim has no window picker behind a key: the nearest
#            step it has is its start to cursor ready above, which the ratios compare against.
# Needs QUILLORA_BUILD_DIR (set by `make bench`), xdotool and maim; starts its own Xvfb when
# DISPLAY is unset.
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
picker="$build/app/capture/region/quillora-picker"
probe="$build/app/shell/region/quillora-region-probe"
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
  # At a hand's pace: maim's selection (slop) reads the button at its own frame rate and misses a
  # press and release made within one frame.
  xdotool mousemove 200 200 mousedown 1 sleep 0.05 mousemove 800 500 sleep 0.05 mousemove 1400 900 sleep 0.05
  local t; t=$(now); xdotool mouseup 1; echo "$t"
}

measure_quillora() { # prints: start-to-ready start-to-cursor release-to-PNG
  local out="$scratch/q$1.png" fifo="$scratch/q$1.fifo"
  mkfifo "$fifo" "$fifo.in"
  # The helper cancels when its standard input ends, so it gets one that stays open.
  exec 5<> "$fifo.in"
  local t0; t0=$(now)
  "$probe" cursor-ready -- "$picker" area "$out" < "$fifo.in" > "$fifo" &
  local pid=$!
  exec 4< "$fifo"
  local line ready="" cursor=""
  while [[ -z "$ready" || -z "$cursor" ]] && read -r line <&4; do
    case "$line" in
      ready) ready=$(( ($(now) - t0) / 1000 )) ;;
      cursor_us=*) cursor="${line#cursor_us=}" ;;
    esac
  done
  local up; up=$(drag)
  wait "$pid"
  local t2; t2=$(now)
  exec 4<&- 5<&-
  [[ -s "$out" ]] || { echo "quillora-picker wrote nothing" >&2; exit 1; }
  echo "$ready $cursor $(( (t2 - up) / 1000 ))"
}

measure_maim() { # prints: start-to-cursor release-to-PNG
  local out="$scratch/m$1.png" fifo="$scratch/m$1.fifo"
  mkfifo "$fifo"
  "$probe" cursor-ready -- maim -s -u "$out" > "$fifo" &
  local pid=$!
  exec 4< "$fifo"
  local line; read -r line <&4
  exec 4<&-
  local up; up=$(drag)
  wait "$pid"
  local t2; t2=$(now)
  [[ -s "$out" ]] || { echo "maim wrote nothing" >&2; exit 1; }
  echo "${line#cursor_us=} $(( (t2 - up) / 1000 ))"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
for f in qs qc qr mc mr sm sp ss; do : > "$scratch/$f"; done
for i in $(seq "$runs"); do
  read -r ready cursor release < <(measure_quillora "$i")
  echo "$ready" >> "$scratch/qs"; echo "$cursor" >> "$scratch/qc"; echo "$release" >> "$scratch/qr"
  read -r cursor release < <(measure_maim "$i")
  echo "$cursor" >> "$scratch/mc"; echo "$release" >> "$scratch/mr"
done
# The app's own flow: Space to the window picker, one process for all runs.
"$probe" space-to-picker "$runs" "$picker" 2>/dev/null | while read -r map paint switch; do
  echo "${map#map_us=}" >> "$scratch/sm"; echo "${paint#paint_us=}" >> "$scratch/sp"; echo "${switch#switch_us=}" >> "$scratch/ss"
done
[[ $(wc -l < "$scratch/sm") -eq "$runs" ]] || { echo "the Space-to-picker probe gave $(wc -l < "$scratch/sm") of $runs runs" >&2; exit 1; }
qs=$(median < "$scratch/qs"); qc=$(median < "$scratch/qc"); qr=$(median < "$scratch/qr")
mc=$(median < "$scratch/mc"); mr=$(median < "$scratch/mr")
sm=$(median < "$scratch/sm"); sp=$(median < "$scratch/sp"); ss=$(median < "$scratch/ss")
echo "area capture on $(xdpyinfo 2>/dev/null | awk '/dimensions/{print $2}') over $runs runs (medians, microseconds)"
echo "  ready   = command start to its selection cursor on screen (XFixes cursor change)"
echo "  release = mouse-up to the PNG on disk (program exit)"
echo "  space   = Space pressed (XTEST) in the app's region capture to its window picker mapped (MapNotify) / drawn"
echo "  quillora-picker: ready $qc us (its \"ready\" line after $qs us), release $qr us"
echo "  maim -s:         ready $mc us, release $mr us"
echo "  Quillora app:    space $sm us mapped, $sp us drawn (flow switched, helper stopped, after $ss us)"
awk -v q="$qr" -v m="$mr" 'BEGIN { printf "  ratio release quillora/maim: %.2f\n", q / m }'
awk -v q="$qc" -v m="$mc" 'BEGIN { printf "  ratio ready quillora-picker/maim: %.2f\n", q / m }'
awk -v q="$sm" -v p="$sp" -v m="$mc" 'BEGIN { printf "  ratio app Space-to-picker (mapped, drawn) / maim start-to-ready (nearest comparable step): %.2f, %.2f\n", q / m, p / m }'
