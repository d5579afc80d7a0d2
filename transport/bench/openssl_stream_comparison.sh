#!/usr/bin/env bash
# The 100 MB session transfer beside openssl s_server/s_client moving the same bytes over loopback
# with the same TLS 1.3 cipher suite (TLS_AES_256_GCM_SHA384), in one run; prints both rates and
# the session's share of the openssl stream, with the CPU seconds (user + system) of each beside
# its wall seconds (openssl: both processes; ours: the whole benchmark process, both ends).
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
bench="$build/bench/transfer_throughput_bench"
[ -x "$bench" ] || { echo "openssl comparison: $bench not built, skipped"; exit 0; }
command -v openssl >/dev/null && command -v ss >/dev/null || { echo "openssl comparison: needs openssl and ss, skipped"; exit 0; }

work=$(mktemp -d /tmp/quillora-openssl-bench.XXXXXX)
server=""
holder=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The same 100 MB the session benchmark sends: byte i is (i * 7) mod 256.
python3 -c "
import sys
block = bytes((i * 7) & 255 for i in range(256 * 1024))
with open(sys.argv[1], 'wb') as f:
    for _ in range(400): f.write(block)
" "$work/payload.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj /CN=quillora-bench -days 1 2>/dev/null

# s_server ends its connection when its own standard input ends, so it reads from a pipe held open;
# no session tickets, so that the client never closes with unread bytes (a reset would lose data).
mkfifo "$work/hold"
# User + system seconds of the waited-for children of this shell so far (`times` runs in this shell:
# in a command substitution it would see the subshell's children only).
children_cpu() {
  times > "$work/times"
  awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$work/times"
}
openssl_seconds() {
  sleep 600 > "$work/hold" &
  holder=$!
  openssl s_server -accept 127.0.0.1:0 -tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384 -num_tickets 0 -cert "$work/cert.pem" \
    -key "$work/key.pem" -naccept 1 -quiet < "$work/hold" > "$work/received.bin" 2> "$work/server.err" &
  server=$!
  local port=""
  for _ in $(seq 1 200); do
    port=$(ss -ltnpH 2>/dev/null | awk -v pid="pid=$server," '$0 ~ pid { split($4, a, ":"); print a[length(a)]; exit }')
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "s_server did not listen" >&2; exit 1; }
  local start end
  start=$(date +%s.%N)
  openssl s_client -connect "127.0.0.1:$port" -tls1_3 -ciphersuites TLS_AES_256_GCM_SHA384 -quiet -no_ign_eof \
    < "$work/payload.bin" > /dev/null 2> "$work/client.err"
  wait "$server"
  end=$(date +%s.%N)
  server=""
  kill "$holder" 2>/dev/null || true
  holder=""
  cmp -s "$work/payload.bin" "$work/received.bin" || { echo "s_server received other bytes: $(stat -c %s "$work/received.bin")" >&2; exit 1; }
  echo "$end - $start" | bc -l
}

total=0
children_cpu > "$work/cpu_before"
cpu_before=$(cat "$work/cpu_before")
for _ in 1 2 3; do
  openssl_seconds > "$work/seconds"
  total=$(echo "$total + $(cat "$work/seconds")" | bc -l)
done
children_cpu > "$work/cpu_after"
openssl_cpu=$(echo "($(cat "$work/cpu_after") - $cpu_before) / 3" | bc -l)
openssl_mbps=$(echo "3 * 104.857600 / $total" | bc -l)

"$bench" --benchmark_filter=SessionVersusPlainTls --benchmark_format=json > "$work/session.json"
counter() { python3 -c "import json,sys; b=json.load(open(sys.argv[1]))['benchmarks'][0]; print(b[sys.argv[2]])" "$work/session.json" "$1"; }
session_mbps=$(counter session_MBps)
plain_mbps=$(counter plain_MBps)
printf 'openssl s_server/s_client TLS_AES_256_GCM_SHA384: %6.1f MB/s, %.3f s wall / %.3f s CPU per 100 MB\n' \
  "$openssl_mbps" "$(echo "$total / 3" | bc -l)" "$openssl_cpu"
printf 'plain TLS 1.3 stream (our layer):                %6.1f MB/s, %.3f s wall / %.3f s CPU\n' \
  "$plain_mbps" "$(counter plain_wall_s)" "$(counter plain_cpu_s)"
printf 'session transfer:                                %6.1f MB/s, %.3f s wall / %.3f s CPU\n' \
  "$session_mbps" "$(counter session_wall_s)" "$(counter session_cpu_s)"
printf "the session's wire bytes as a plain stream:      %.3f s wall / %.3f s CPU\n" \
  "$(counter wire_floor_wall_s)" "$(counter wire_floor_cpu_s)"
printf 'session share of the openssl stream: %.3f; of our plain stream: %.3f\n' \
  "$(echo "$session_mbps / $openssl_mbps" | bc -l)" "$(echo "$session_mbps / $plain_mbps" | bc -l)"
