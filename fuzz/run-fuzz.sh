#!/usr/bin/env bash
# Runs one fuzz target for a while over its committed seeds; new inputs go to a scratch corpus
# (or to $3's sibling when a corpus folder is given). Fails on any finding: a crash, a sanitizer
# report, a leak, an input slower than the per-input deadline or one that takes too much memory.
# usage: run-fuzz.sh <target binary> <seed folder> <seconds> [<working corpus folder>]
set -euo pipefail
binary="$(realpath "$1")" seeds="$(realpath "$2")" seconds="$3" work="${4:-}"
[ -n "$work" ] && mkdir -p "$work" && work="$(realpath "$work")"
if [ ! -x "$binary" ]; then
  echo "fuzz target $binary is missing: build the main tree (it builds the clang tree) first" >&2
  exit 1
fi
scratch=$(mktemp -d /tmp/quillora-fuzz.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
if [ -z "$work" ]; then work="$scratch/corpus"; fi
mkdir -p "$work"
cd "$scratch" # crash and leak reproducers land here, so print them before they go
status=0
"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -malloc_limit_mb=512 \
  -print_final_stats=1 -close_fd_mask=1 "$work" "$seeds" >"$scratch/log" 2>&1 || status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/log" | head -n1)
echo "$(basename "$binary"): ${runs:-0} executions in ${seconds} s"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$scratch/log"
  for f in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-* "$scratch"/slow-unit-*; do
    [ -e "$f" ] && { echo "reproducer $(basename "$f") (base64):"; base64 -w0 "$f" | head -c 4000; echo; }
  done
  exit "$status"
fi
