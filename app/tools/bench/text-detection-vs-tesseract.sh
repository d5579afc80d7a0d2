#!/usr/bin/env bash
# Text detection of a 1920x1080 screenshot of text beside the tesseract command on the same
# image, in one run; prints medians of both and their ratio (goal: the detection not slower).
# The command is timed twice: with one OpenMP thread (as the application runs Tesseract) and
# with the library's own default threading.
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
bench="$build/bench/bench_tools_text"
runs="${RUNS:-5}"
command -v tesseract >/dev/null || { echo "tesseract command not installed"; exit 0; }
export QT_QPA_PLATFORM=offscreen
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
OMP_THREAD_LIMIT=1 "$bench" --write-image="$dir/screen.png"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
time_command() {  # $@: environment assignments for the command
    for _ in $(seq "$runs"); do
        start=$(date +%s%N)
        env "$@" tesseract "$dir/screen.png" "$dir/out" -l eng >/dev/null 2>&1
        end=$(date +%s%N)
        echo $(( (end - start) / 1000000 ))
    done | median
}
cli_one=$(time_command OMP_THREAD_LIMIT=1)
cli_default=$(time_command)
csv=$(OMP_THREAD_LIMIT=1 "$bench" --benchmark_repetitions="$runs" --benchmark_report_aggregates_only=true \
      --benchmark_format=csv 2>/dev/null)
pick() { echo "$csv" | awk -F, -v n="\"$1/iterations:1_median\"" '$1 == n { print $3 }'; }
both=$(pick BM_DetectBothPasses); accurate=$(pick BM_DetectAccuratePass); quick=$(pick BM_DetectQuickPass)
echo "tesseract command (median of $runs): ${cli_one} ms with one OpenMP thread, ${cli_default} ms with its default threads"
echo "detection, both passes: ${both} ms; accurate pass alone: ${accurate} ms; quick pass alone: ${quick} ms"
awk -v a="$both" -v b="$accurate" -v c="$cli_one" -v d="$cli_default" 'BEGIN {
    faster = (c < d) ? c : d
    printf "ratio both/command: %.2f (against the faster command run: %.2f)  accurate/command: %.2f\n", a / c, a / faster, b / c }'
