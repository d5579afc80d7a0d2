#!/usr/bin/env bash
# A 3840x2160 screen capture sent to a tablet: the app's capture path (request to PNG saved) plus
# the tablet link (prepared, queued on disk, sent over TLS until the tablet has the file), beside
# `openssl s_client` copying the same PNG to `openssl s_server` over loopback TLS 1.3 with the same
# cipher suite (process start and handshake included, as a user's copy pays them); and 20 queued
# captures beside one s_client connection carrying the 20 files. Wall and CPU time for each.
# Goals: link latency (total minus capture) <= 2x the raw copy, total under 400 ms; burst <= 2x.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../../.." && pwd)"
build="${QUILLORA_BUILD_DIR:-$top/build}"
shot="$build/app/capture/quillora-capture-once"
link="$build/bench/tablet_send_bench"
runs="${RUNS:-5}"
for tool in "$shot" "$link"; do [ -x "$tool" ] || { echo "missing $tool (build first)"; exit 1; }; done
source "$top/scripts/desktop-env.sh"
work=$(mktemp -d /tmp/quillora-tablet-bench.XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  quillora_desktop_stop
  rm -rf "$work"
}
trap cleanup EXIT

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
suite=TLS_AES_256_GCM_SHA384

# Screen-like content on a 3840x2160 display, captured by the app's capture path.
quillora_desktop_start 3840x2160
words="Quillora captures the screen and sends every capture to the paired tablet over the local network. "
lines=()
for y in $(seq 40 18 2120); do lines+=(-annotate "+40+$y" "$words$words"); done
env -u DISPLAY convert -size 1280x1080 plasma:fractal "$work/photo.png"
env -u DISPLAY convert -size 3840x2160 xc:'#f5f5f7' -fill '#1d1d1f' -pointsize 13 "${lines[@]}" \
  "$work/photo.png" -geometry "+2300+80" -composite "$work/backdrop.png"
display -window root "$work/backdrop.png" || true
capture=()
for i in $(seq 1 "$runs"); do
  start=$(date +%s%N)
  "$shot" "$work/capture.png" >/dev/null 2>&1
  capture+=($(( ($(date +%s%N) - start) / 1000000 )))
done
capture_ms=$(printf '%s\n' "${capture[@]}" | median)
bytes=$(stat -c %s "$work/capture.png")

# The raw copy: s_server serves the file from the scratch folder (-WWW) to one connection and
# exits; s_client fetches it. The time runs from starting s_client until it has every byte and the
# connection is closed. CPU is both processes' user + system time.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -days 1 -subj /CN=quillora-bench >/dev/null 2>&1
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
raw_copy() { # name of a file in $work -> "wall_ms cpu_ms"
  local name="$1" port; port=$(free_port)
  (cd "$work" && exec /usr/bin/time -f "%U %S" -o "$work/server.time" openssl s_server -accept "127.0.0.1:$port" \
    -cert cert.pem -key key.pem -tls1_3 -ciphersuites "$suite" -naccept 1 -WWW -quiet >/dev/null 2>&1) &
  server_pid=$!
  for _ in $(seq 1 500); do ss -ltn "sport = :$port" | grep -q LISTEN && break; sleep 0.01; done
  local start end
  start=$(date +%s%N)
  printf 'GET /%s HTTP/1.0\r\n\r\n' "$name" | /usr/bin/time -f "%U %S" -o "$work/client.time" \
    openssl s_client -connect "127.0.0.1:$port" -tls1_3 -ciphersuites "$suite" -quiet -ign_eof >"$work/received" 2>/dev/null
  end=$(date +%s%N)
  wait "$server_pid" 2>/dev/null || true
  server_pid=""
  local got; got=$(stat -c %s "$work/received")
  [ "$got" -ge "$(stat -c %s "$work/$name")" ] || { echo "raw copy lost bytes ($got)" >&2; exit 1; }
  awk -v w="$(( (end - start) / 1000 ))" -v c="$(cat "$work/client.time")" -v s="$(cat "$work/server.time")" 'BEGIN {
    split(c, a, " "); split(s, b, " "); printf "%.1f %.1f\n", w / 1000, (a[1] + a[2] + b[1] + b[2]) * 1000 }'
}
one_raw=(); for i in $(seq 1 "$runs"); do one_raw+=("$(raw_copy capture.png)"); done
for i in $(seq 1 20); do cat "$work/capture.png"; done >"$work/twenty.bin"
burst_raw=(); for i in $(seq 1 3); do burst_raw+=("$(raw_copy twenty.bin)"); done

# The link, in process (both ends), on the same PNG.
QUILLORA_TABLET_BENCH_PNG="$work/capture.png" "$link" --benchmark_format=json --benchmark_repetitions=1 \
  2>/dev/null >"$work/link.json"
counter() { python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print([b for b in d["benchmarks"] if b["name"].startswith(sys.argv[2])][0][sys.argv[3]])' "$work/link.json" "$1" "$2"; }
one_link=$(counter OneCapture link_ms); one_link_cpu=$(counter OneCapture link_cpu_ms)
burst_link=$(counter TwentyQueued link_ms); burst_link_cpu=$(counter TwentyQueued link_cpu_ms)

one_raw_ms=$(printf '%s\n' "${one_raw[@]}" | awk '{print $1}' | median)
one_raw_cpu=$(printf '%s\n' "${one_raw[@]}" | awk '{print $2}' | median)
burst_raw_ms=$(printf '%s\n' "${burst_raw[@]}" | awk '{print $1}' | median)
burst_raw_cpu=$(printf '%s\n' "${burst_raw[@]}" | awk '{print $2}' | median)
echo "tablet link, 3840x2160 capture of $bytes bytes (median of $runs runs):"
awk -v cap="$capture_ms" -v l="$one_link" -v lc="$one_link_cpu" -v r="$one_raw_ms" -v rc="$one_raw_cpu" \
    -v bl="$burst_link" -v blc="$burst_link_cpu" -v br="$burst_raw_ms" -v brc="$burst_raw_cpu" 'BEGIN {
  printf "  capture (request to PNG saved): %.0f ms\n", cap;
  printf "  one capture through the link: %.1f ms wall, %.1f ms CPU; openssl s_client copy %.1f ms wall, %.1f ms CPU\n", l, lc, r, rc;
  printf "  link / raw copy = %.2fx wall, %.2fx CPU (goal <= 2x); total capture + link = %.0f ms (goal < 400)\n", l / r, lc / rc, cap + l;
  printf "  20 queued: link %.1f ms wall, %.1f ms CPU; one s_client connection %.1f ms wall, %.1f ms CPU\n", bl, blc, br, brc;
  printf "  burst link / raw = %.2fx wall, %.2fx CPU (goal <= 2x)\n", bl / br, blc / brc;
}'
