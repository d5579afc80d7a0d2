#!/usr/bin/env bash
# Idle memory of the running app with its tray icon, next to Flameshot's when Flameshot is
# installed, else next to the figure measured before memory was bounded (56.5 MB). Also the app's
# CPU time and wake-ups over a quiet stretch. Run by scripts/bench.sh inside its private desktop.
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
app="$build/app/shell/quillora"
[ -x "$app" ] || { echo "no app at $app"; exit 0; }
quiet=${QUILLORA_IDLE_SECONDS:-20}
work=$(mktemp -d /tmp/quillora-idle.XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

rss_mb() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# One program's idle figures: RSS after it settled, then CPU and wake-ups over the quiet stretch.
measure() {
  local pid=$1 name=$2
  local s0 c0 start
  s0=$(switches "$pid"); c0=$(cpu_ticks "$pid"); start=$(date +%s.%N)
  sleep "$quiet"
  local s1 c1 end
  s1=$(switches "$pid"); c1=$(cpu_ticks "$pid"); end=$(date +%s.%N)
  awk -v n="$name" -v r="$(rss_mb "$pid")" -v w=$((s1 - s0)) -v c=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" -v a="$start" -v b="$end" \
    'BEGIN { t = b - a; printf "%-10s idle RSS %6.1f MB   wall %5.1f s   CPU %5.2f s   %6.2f wake-ups/s\n", n, r, t, c / hz, w / t }'
}

home="$work/home"
mkdir -p "$home/.config/quillora" "$work/runtime"; chmod 700 "$work/runtime"
printf "[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\nhasCompletedWelcome=true\n" > "$home/.config/quillora/quillora.ini"
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb \
  "$app" >"$work/app.log" 2>&1 &
pids+=($!)
app_pid=$!
for i in $(seq 1 600); do grep -q "status_icon shade=" "$work/app.log" && break; sleep 0.05; done
# Past the start-up: the tray panel's shade is watched for the first twenty seconds.
sleep ${QUILLORA_IDLE_SETTLE_SECONDS:-25}
ours=$(measure "$app_pid" "Quillora")
echo "$ours"
ours_rss=$(rss_mb "$app_pid")
# Where the idle memory is: anonymous against file pages, and the largest mappings.
awk '/^(RssAnon|RssFile|RssShmem):/ {printf "  %s %.1f MB", $1, $2 / 1024} END {print ""}' "/proc/$app_pid/status"
awk '/^[0-9a-f]+-[0-9a-f]+ / {name = ($6 == "" ? "[anonymous]" : $6)} /^Rss:/ {r[name] += $2}
     END {for (n in r) printf "%8.1f MB  %s\n", r[n] / 1024, n}' "/proc/$app_pid/smaps" | sort -rn | head -8

if command -v flameshot >/dev/null 2>&1; then
  HOME="$home" XDG_CONFIG_HOME="$home/.config" QT_QPA_PLATFORM=xcb flameshot >/dev/null 2>&1 &
  pids+=($!)
  sleep 3
  measure "$!" "Flameshot"
  base=$(rss_mb "$!")
  label="Flameshot"
else
  base=56.5
  label="the figure measured before (56.5 MB; Flameshot is not installed)"
fi
awk -v a="$ours_rss" -v b="$base" -v l="$label" 'BEGIN { printf "idle RSS ratio %.2f against %s; goal at most 40 MB\n", a / b, l }'
