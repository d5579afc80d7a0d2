#!/usr/bin/env bash
# Text detection of a 1920x1080 screenshot of text beside the tesseract command on the same
# image, in one run; prints both times and their ratio (goal: the detection not slower).
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
bench="$build/bench/bench_tools_text"
command -v tesseract >/dev/null || { echo "tesseract command not installed"; exit 0; }
export OMP_THREAD_LIMIT=1 QT_QPA_PLATFORM=offscreen
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
"$bench" --write-image="$dir/screen.png"
start=$(date +%s%N); tesseract "$dir/screen.png" "$dir/out" -l eng >/dev/null 2>&1; end=$(date +%s%N)
cli_ms=$(( (end - start) / 1000000 ))
ours=$("$bench" --benchmark_format=csv 2>/dev/null | awk -F, '/BM_DetectBothPasses/ {print $3} /BM_DetectAccuratePass/ {print $3}')
both=$(echo "$ours" | sed -n 1p); accurate=$(echo "$ours" | sed -n 2p)
echo "tesseract command: ${cli_ms} ms"
echo "detection, both passes: ${both} ms; accurate pass alone: ${accurate} ms"
awk -v a="$both" -v b="$accurate" -v c="$cli_ms" 'BEGIN { printf "ratio both/command: %.2f  accurate/command: %.2f\n", a / c, b / c }'
