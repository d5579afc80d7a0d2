#!/usr/bin/env bash
# The soak run (`make soak`, not part of `make test`): the app on a private desktop with a window
# manager and a tray host takes 200 full-screen captures, opens 20 of them from their card, draws
# on each and saves it, and opens the gallery 20 times, in ten equal rounds. It prints the app's
# resident memory after the first round and after the last (the goal: within 30 MB of each other)
# and then counts the app's wake-ups per second over 60 idle seconds (the goal: below 1). Last, the
# tests labelled "load" (scrolling captures of a browser page compared row by row with every
# processor busy).
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/desktop-env.sh"
app="$build/app/shell/quillora"
[ -x "$app" ] || { echo "build the app first: $app is missing" >&2; exit 2; }
rounds=${QUILLORA_SOAK_ROUNDS:-10}
captures=${QUILLORA_SOAK_CAPTURES:-200}
edits=${QUILLORA_SOAK_EDITS:-20}
galleries=${QUILLORA_SOAK_GALLERIES:-20}
idle_seconds=${QUILLORA_SOAK_IDLE_SECONDS:-60}

scratch=$(mktemp -d /tmp/quillora-soak.XXXXXX)
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  quillora_desktop_stop
  rm -rf "$scratch"
}
trap cleanup EXIT
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" XDG_CONFIG_HOME="$scratch/home/.config"
mkdir -p "$HOME/.config/quillora" "$XDG_RUNTIME_DIR"; chmod 700 "$XDG_RUNTIME_DIR"
printf '[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\n' > "$HOME/.config/quillora/quillora.ini"
unset DBUS_SESSION_BUS_ADDRESS
quillora_desktop_start 1280x800
library="$HOME/.quillora/images"
log="$scratch/app.log"

QT_QPA_PLATFORM=xcb "$app" >"$log" 2>&1 &
app_pid=$!
launched=$SECONDS

# Polls a condition (a shell command) every 50 ms for up to $1 seconds.
wait_for() {
  local seconds=$1; shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    if [ $SECONDS -ge $end ]; then echo "soak: timed out waiting for: $*" >&2; tail -20 "$log" >&2; exit 1; fi
    sleep 0.05
  done
}
logged() { grep -q "$1" "$log"; }
count_captures() { find "$library" -maxdepth 1 -name '*.png' 2>/dev/null | wc -l; }
more_captures_than() { [ "$(count_captures)" -gt "$1" ]; }
visible_windows() { xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | sort || true; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$app_pid/status"; }
# Voluntary and forced context switches per thread ("tid count" lines): each is one wake-up.
thread_switches() {
  local t
  for t in /proc/"$app_pid"/task/*; do
    echo "${t##*/} $(awk '/ctxt_switches/ {s += $2} END {print s}' "$t/status" 2>/dev/null)"
  done
}
# Wake-ups between two samples, over the threads present in both (threads that ended or began
# in between would otherwise take their whole count with them).
wakeups_between() { awk 'NR == FNR {before[$1] = $2; next} ($1 in before) && $2 != "" {n += $2 - before[$1]} END {print n + 0}' "$1" "$2"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$app_pid/stat"; }

wait_for 30 logged setup_finished
wait_for 30 logged "status_icon shade="

capture() {
  local before; before=$(count_captures)
  xdotool key --clearmodifiers shift+super+1
  wait_for 30 more_captures_than "$before"
}

# Opens the newest capture from its card, draws a rectangle on it and saves it.
edit_from_card() {
  local card="" viewer="" tries w geometry name
  capture
  # The card: the app's visible window that is neither the tray icon nor a titled window (a card
  # still up from the capture before is the same window, showing the new capture).
  for tries in $(seq 1 200); do
    for w in $(visible_windows); do
      geometry=$(xdotool getwindowgeometry --shell "$w" 2>/dev/null) || continue
      eval "$geometry"
      name=$(xdotool getwindowname "$w" 2>/dev/null) || continue
      if [ "$WIDTH" -gt 60 ] && [[ "$name" != "Quillora 20"* ]]; then card=$w; fi
    done
    [ -n "$card" ] && break
    sleep 0.05
  done
  [ -n "$card" ] || { echo "soak: no card after a capture" >&2; exit 1; }
  eval "$(xdotool getwindowgeometry --shell "$card")"
  xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  for tries in $(seq 1 400); do
    viewer=""
    for w in $(visible_windows); do
      name=$(xdotool getwindowname "$w" 2>/dev/null) || continue
      if [[ "$name" == "Quillora 20"* ]]; then viewer=$w; break; fi
    done
    [ -n "$viewer" ] && break
    sleep 0.05
  done
  [ -n "$viewer" ] || { echo "soak: the card opened nothing" >&2; exit 1; }
  xdotool windowactivate --sync "$viewer" >/dev/null 2>&1 || true
  eval "$(xdotool getwindowgeometry --shell "$viewer")"
  local cx=$((X + WIDTH / 2)) cy=$((Y + HEIGHT / 2))
  xdotool key r
  xdotool mousemove --sync $((cx - 60)) $((cy - 40)) mousedown 1 mousemove $((cx)) $((cy)) mousemove $((cx + 60)) $((cy + 40)) mouseup 1
  xdotool key ctrl+s
  for tries in $(seq 1 400); do
    visible_windows | grep -qx "$viewer" || return 0
    sleep 0.05
  done
  echo "soak: the viewer did not close after saving" >&2; exit 1
}

# Opens the gallery through a second launch (which asks the running copy to show its panel) and
# closes it with Escape.
open_gallery() {
  local before after tries
  before=$(visible_windows | wc -l)
  QT_QPA_PLATFORM=xcb "$app" >/dev/null 2>&1 || true
  for tries in $(seq 1 200); do
    after=$(visible_windows | wc -l)
    [ "$after" -gt "$before" ] && break
    sleep 0.05
  done
  xdotool key Escape
  for tries in $(seq 1 200); do
    [ "$(visible_windows | wc -l)" -le "$before" ] && return 0
    sleep 0.05
  done
  xdotool key Escape
}

per_round_captures=$((captures / rounds))
per_round_edits=$((edits / rounds))
per_round_galleries=$((galleries / rounds))
start=$SECONDS
cpu_start=$(cpu_ticks)
for round in $(seq 1 "$rounds"); do
  for i in $(seq 1 $((per_round_captures - per_round_edits))); do capture; done
  for i in $(seq 1 "$per_round_edits"); do edit_from_card; done
  for i in $(seq 1 "$per_round_galleries"); do open_gallery; done
  # The round's pictures are still being decoded on worker threads for a moment: settle first.
  sleep 5
  if [ "$round" -eq 1 ]; then first=$(rss_kb); fi
  echo "round $round: $(count_captures) captures, RSS $(( $(rss_kb) / 1024 )) MB"
done
last=$(rss_kb)
ticks=$(getconf CLK_TCK)
echo "soak: $((SECONDS - start)) s wall, $(( ($(cpu_ticks) - cpu_start) / ticks )) s CPU of the app"
echo "RSS after the first round: $((first / 1024)) MB"
echo "RSS after the last round:  $((last / 1024)) MB (growth $(((last - first) / 1024)) MB; goal at most 30 MB)"

# Idle: nothing shown, nothing pending. For its first two minutes the app still watches the tray
# host paint its panel (to pick the icon's shade): a shortened run waits that out before counting.
sleep 5
settle=$((launched + 125 - SECONDS))
[ "$settle" -gt 0 ] && sleep "$settle"
thread_switches > "$scratch/switches0"; c0=$(cpu_ticks)
sleep "$idle_seconds"
thread_switches > "$scratch/switches1"; c1=$(cpu_ticks)
awk -v n="$(wakeups_between "$scratch/switches0" "$scratch/switches1")" -v t="$idle_seconds" -v c=$((c1 - c0)) -v hz="$ticks" \
  'BEGIN { printf "idle: %.2f wake-ups per second over %d s (goal below 1), %.2f s CPU\n", n / t, t, c / hz }'
# Which threads woke, busiest first, so a regression names its thread.
for t in /proc/"$app_pid"/task/*; do echo "${t##*/} $(cat "$t/comm" 2>/dev/null)"; done > "$scratch/names"
awk 'FILENAME == ARGV[1] {before[$1] = $2; next} FILENAME == ARGV[2] {after[$1] = $2; next}
     ($1 in before) && ($1 in after) && after[$1] > before[$1] {tid = $1; $1 = ""; printf "%6d %s (tid %s)\n", after[tid] - before[tid], $0, tid}' \
  "$scratch/switches0" "$scratch/switches1" "$scratch/names" | sort -rn | head -8 | sed 's/^/  wake-ups: /'
echo "idle RSS after the soak: $(( $(rss_kb) / 1024 )) MB"

# The captures that must come out exact with every processor busy (stress-ng): left out of
# `make test` because they would starve the tests beside them.
echo "== tests under processor load"
bash "$here/test.sh" "$build" -L '^load$'
