#!/usr/bin/env bash
# The recording's CPU through the running app, not the engine alone: the app on a private 1920x1080
# desktop (openbox, picom, a tray host, the accessibility bus), set up as after the first run, with
# PulseAudio null sinks feeding both sound tracks (speech into the microphone, a tone into the
# system sound) and the animator moving over the whole screen. A full-screen recording is started
# and stopped as a user does (Shift+Super+0, F; Shift+Super+0), so the widget, the overlay, the
# context samples, the password blackout scans and the narration all run as they do for a user.
# The app's CPU (user + system from /proc/PID/stat) is taken when its widget shows and again when
# the movie is in the library, and divided by the movie's length (ffprobe).
# Baseline, in the same run and conditions: ffmpeg recording the screen (x11grab) and the two
# sinks' monitors with the app's own encoder options (x265 ultrafast, CRF 23, key frame every 4 s,
# no B-frames, no look-ahead, the same pools and frame threads; AAC 48 kHz stereo 128 kb/s) for the
# same seconds, its CPU and wall from /usr/bin/time. Once idle, once under `stress-ng --cpu 0`.
# Each row also gives the movie's longest gap between two frames in its first 5 s and after them.
# QUILLORA_BENCH_SECONDS sets the recording's length (default 30); QUILLORA_BENCH_PERF=FILE records
# a perf profile (call graphs) of the app over the idle recording into FILE; QUILLORA_BENCH_LOADS
# picks the rounds ("idle busy" by default).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../../.." && pwd)"
build="${QUILLORA_BUILD_DIR:-$top/build}"
app="$build/app/shell/quillora"
animator="$build/app/recording/engine/tests/recording_animator"
seconds="${QUILLORA_BENCH_SECONDS:-30}"
[ -x "$app" ] && [ -x "$animator" ] || { echo "build quillora and recording_animator first" >&2; exit 1; }
for tool in pulseaudio pactl paplay sox espeak-ng ffmpeg ffprobe xdotool picom stress-ng; do
  command -v "$tool" >/dev/null || { echo "session-record-bench: $tool is missing, skipped" >&2; exit 0; }
done

scratch=$(mktemp -d /tmp/quillora-session-record-bench.XXXXXX)
pids=()
app_pid=""
# Every exit path ends what this script started, by id: the app, the players, stress-ng, the sound
# server, the compositor and the animator, then the desktop.
source "$top/scripts/desktop-env.sh"
cleanup() {
  local p
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}" $app_pid; do wait "$p" 2>/dev/null || true; done
  quillora_desktop_stop
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A desktop of our own at the size measured, with a fresh session bus for the app.
unset QUILLORA_KEEP_DBUS
quillora_desktop_start 1920x1080
picom --backend xrender --no-fading-openclose >/dev/null 2>&1 &
pids+=($!)

# The sound server: two null sinks; the microphone is the default source (micsink's monitor), the
# system sound is what plays into the default sink (speakers).
pulse="$scratch/pulse"
mkdir -p "$pulse"
PULSE_RUNTIME_PATH="$pulse" PULSE_STATE_PATH="$pulse" HOME="$pulse" XDG_CONFIG_HOME="$pulse" \
  DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quillora-no-bus \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disallow-exit --log-target=stderr \
  -L "module-null-sink sink_name=speakers rate=48000" -L "module-null-sink sink_name=micsink rate=48000" \
  -L "module-native-protocol-unix socket=$pulse/native auth-anonymous=1" >"$scratch/pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$pulse/native"
for i in $(seq 1 200); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
pactl info >/dev/null 2>&1 || { echo "the sound server did not start" >&2; cat "$scratch/pulse.log" >&2; exit 1; }
pactl set-default-sink speakers
pactl set-default-source micsink.monitor

# Sound for the whole run: speech repeated into the microphone, a chord into the speakers.
play_seconds=$(( (seconds + 90) * 2 + 120 ))
espeak-ng -v en-us -s 150 -w "$scratch/sentence.wav" \
  "The quick brown fox jumps over the lazy dog while the screen recording keeps running in the background." 
sox "$scratch/sentence.wav" -r 48000 -c 2 "$scratch/speech.wav" pad 0 0.5 repeat $(( play_seconds / 6 + 1 ))
sox -n -r 48000 -c 2 "$scratch/tone.wav" synth "$play_seconds" sine 220 sine 330 vol 0.3
paplay --device=micsink "$scratch/speech.wav" &
pids+=($!)
paplay --device=speakers "$scratch/tone.wav" &
pids+=($!)

QT_QPA_PLATFORM=xcb "$animator" --geometry 1920x1080+0+0 --fps 60 >/dev/null 2>&1 &
pids+=($!)
for i in $(seq 1 100); do [ -n "$(xdotool search --name . 2>/dev/null || true)" ] && break; sleep 0.05; done

# A home where the first-run setup is done.
home="$scratch/home"
mkdir -p "$home/.config/quillora" "$scratch/runtime"; chmod 700 "$scratch/runtime"
printf "[General]\ncom.quillora.privacy.hasSeenUsageIntro.v2=true\nhasCompletedWelcome=true\n" >"$home/.config/quillora/quillora.ini"
log="$scratch/app.log"
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$scratch/runtime" QT_QPA_PLATFORM=xcb LC_ALL=en_US.UTF-8 \
  "$app" >"$log" 2>&1 &
app_pid=$!

# Waits up to $2 seconds for text $1 to appear in the app's log at least $3 times.
wait_log() {
  local text=$1 deadline=$2 times=${3:-1} i
  for i in $(seq 1 $(( deadline * 20 ))); do
    [ "$(grep -cF -- "$text" "$log" || true)" -ge "$times" ] && return 0
    kill -0 "$app_pid" 2>/dev/null || { echo "the app ended" >&2; tail -40 "$log" >&2; exit 1; }
    sleep 0.05
  done
  echo "no \"$text\" in the app's log within ${deadline}s" >&2; tail -40 "$log" >&2; exit 1
}
wait_log setup_finished 120
wait_log "status_icon shade=" 120
sleep 3 # past the start-up's own work

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
library="$home/.quillora/images"
recordings="$home/.quillora/recordings"

# One recording through the app: prints "cpu_s wall_s duration frames dropped fps".
record_in_app() {
  local round=$1 before_names c0 t0 c1 t1 name video i
  before_names=$(ls "$library" 2>/dev/null | grep -c '\.recording\.json$' || true)
  xdotool key --clearmodifiers shift+super+0
  wait_log "Mode chooser presented" 60 "$round"
  xdotool key f
  wait_log "recording_widget pause=" 60 "$round"
  c0=$(ticks "$app_pid"); t0=$(date +%s.%N)
  local perf_pid=""
  if [ -n "${QUILLORA_BENCH_PERF:-}" ] && [ "$round" = 1 ]; then
    perf record -F 499 -g -p "$app_pid" -o "$QUILLORA_BENCH_PERF" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  sleep "$seconds"
  [ -n "$perf_pid" ] && { kill -INT "$perf_pid" 2>/dev/null || true; wait "$perf_pid" 2>/dev/null || true; }
  xdotool key --clearmodifiers shift+super+0
  name=""
  for i in $(seq 1 2400); do
    if [ "$(ls "$library" 2>/dev/null | grep -c '\.recording\.json$' || true)" -gt "$before_names" ]; then
      name=$(ls -t "$library" | grep '\.recording\.json$' | head -1); name=${name%.recording.json}; break
    fi
    sleep 0.05
  done
  [ -n "$name" ] || { echo "no recording in the library" >&2; tail -40 "$log" >&2; exit 1; }
  c1=$(ticks "$app_pid"); t1=$(date +%s.%N)
  video="$recordings/$name/video.mp4"
  local duration frames rate dropped
  duration=$(ffprobe -v error -select_streams v:0 -show_entries format=duration -of csv=p=0 "$video")
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$video")
  rate=$(ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 "$video")
  rate=$(awk -v r="$rate" 'BEGIN{split(r, a, "/"); printf "%d", (a[2] > 0 ? a[1] / a[2] : a[1]) + 0.5}')
  audio=$(ffprobe -v error -select_streams a -show_entries stream=index -of csv=p=0 "$video" | wc -l)
  dropped=$(grep -o 'frames written=[0-9]* dropped by capture=[0-9]* by encoder=[0-9]*' "$log" | tail -1 |
    awk -F'[= ]' '{print $7 + $10}')
  grep -o 'frames written=.*' "$log" | tail -1 >"$scratch/split"
  # How evenly the frames lie: the longest gap between two frames in the first 5 s and after.
  ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -of csv=p=0 "$video" |
    awk -F, 'NR > 1 && $1 != "" { g = $1 - last; if (last < 5) { if (g > a) a = g } else if (g > b) b = g
                                     if (g > 0.25) at = at sprintf(" %.2f+%.2f", last, g) }
             $1 != "" { last = $1 }
             END { printf "longest frame gap: first 5 s %.3f s, after %.3f s; gaps over 0.25 s (at+length):%s\n", a, b, at }' >"$scratch/gaps"
  echo "$audio" >"$scratch/audio_tracks"
  awk -v c="$((c1 - c0))" -v hz="$hz" -v a="$t0" -v b="$t1" -v d="$duration" -v f="$frames" -v x="${dropped:-?}" -v r="$rate" \
    'BEGIN{printf "%.2f %.2f %.2f %d %s %d\n", c / hz, b - a, d, f, x, r}'
}

# The baseline: screen and both monitors through ffmpeg with the app's encoder options.
record_with_ffmpeg() {
  local fps=$1 keyint
  keyint=$(( 4 * fps ))
  local params="keyint=$keyint:min-keyint=1:scenecut=0:bframes=0:repeat-headers=0:info=0:log-level=error:rc-lookahead=0"
  if [ "$fps" -le 30 ]; then params="$params:pools=4:frame-threads=2"; else params="$params:frame-threads=3"; fi
  rm -f "$scratch/baseline.mp4"
  /usr/bin/time -f "%U %S %e" -o "$scratch/time" \
    ffmpeg -y -v error -stats -thread_queue_size 1024 -f x11grab -draw_mouse 1 -framerate "$fps" -video_size 1920x1080 -i "$DISPLAY" \
    -thread_queue_size 1024 -f pulse -sample_rate 48000 -channels 2 -i speakers.monitor \
    -thread_queue_size 1024 -f pulse -sample_rate 48000 -channels 2 -i micsink.monitor \
    -map 0:v -map 1:a -map 2:a -t "$seconds" \
    -c:v libx265 -preset ultrafast -crf 23 -x265-params "$params" -tag:v hvc1 \
    -c:a aac -ar 48000 -ac 2 -b:a 128k -movflags +faststart "$scratch/baseline.mp4" \
    >"$scratch/ffmpeg.out" 2>"$scratch/ffmpeg.err" || { cat "$scratch/ffmpeg.err" >&2; exit 1; }
  local frames duration dup
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$scratch/baseline.mp4")
  duration=$(ffprobe -v error -select_streams v:0 -show_entries format=duration -of csv=p=0 "$scratch/baseline.mp4")
  dup=$(tr '\r' '\n' <"$scratch/ffmpeg.err" | grep -o 'dup=[0-9]*' | tail -1 | cut -d= -f2)
  local missing=$(( fps * ${seconds%.*} - frames )); [ "$missing" -lt 0 ] && missing=0
  awk -v f="$frames" -v d="$duration" -v x="$(( missing + ${dup:-0} ))" '{printf "%.2f %.2f %.2f %d %d\n", $1 + $2, $3, d, f, x}' "$scratch/time"
}

row() { # label cpu wall duration frames dropped ratio
  awk -v l="$1" -v c="$2" -v w="$3" -v d="$4" -v f="$5" -v x="$6" -v r="$7" \
    'BEGIN{printf "%-6s %-34s %10.3f %8.2f %8.2f %8s %8s %10.1f %10s\n", "", l, c / d, c, w, f, x, (f > 0 ? 1000 * c / f : 0), r}'
}

echo "full-screen recording, 1920x1080, ${seconds} s, both sound tracks; cpu s/s = CPU seconds per second of video,"
echo "ms/frame = CPU per frame in the movie (a recorder that falls behind and drops spends less per second)"
printf "%-6s %-34s %10s %8s %8s %8s %8s %10s %10s\n" load recorder "cpu s/s" "cpu s" "wall s" frames dropped "ms/frame" "cpu ratio"
round=0
for load in ${QUILLORA_BENCH_LOADS:-idle busy}; do
  if [ "$load" = busy ]; then
    stress-ng --cpu 0 --quiet >/dev/null 2>&1 &
    stress_pid=$!
    pids+=($stress_pid)
    sleep 2
  fi
  round=$((round + 1))
  read -r cpu wall duration frames dropped fps < <(record_in_app "$round")
  # The app's own work after the stop (poster, peaks, the AI bundle) settles before the baseline.
  sleep 5
  read -r bcpu bwall bduration bframes bdropped < <(record_with_ffmpeg "$fps")
  ours=$(awk -v c="$cpu" -v d="$duration" 'BEGIN{printf "%.4f", c / d}')
  base=$(awk -v c="$bcpu" -v d="$bduration" 'BEGIN{printf "%.4f", c / d}')
  ratio=$(awk -v a="$ours" -v b="$base" 'BEGIN{printf "%.2f", a / b}')
  echo "$load (load average $(cut -d' ' -f1 /proc/loadavg), ${fps} fps)"
  row "Quillora app ($(cat "$scratch/audio_tracks") sound tracks)" "$cpu" "$wall" "$duration" "$frames" "$dropped" "$ratio"
  row "ffmpeg x11grab + 2 pulse" "$bcpu" "$bwall" "$bduration" "$bframes" "$bdropped" "1.00"
  echo "       (app: $(cat "$scratch/split"))"
  echo "       (app: $(cat "$scratch/gaps"))"
  if [ "$load" = busy ]; then kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true; fi
done
echo "goal: cpu ratio at most 0.85"
