#!/usr/bin/env bash
# A narration of about 170 s (espeak-ng, 16 kHz mono WAV): quillora-transcribe beside
# pocketsphinx_continuous on the same file, in one run. Prints CPU seconds, wall seconds and
# the word error rate of each against the spoken text, and our real-time factor.
# Goals: at most 0.6x the baseline's CPU, a word error rate no more than 3 points above it,
# and a real-time factor under 0.25.
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
tool="$build/app/recording/tools/quillora-transcribe"
speak="$build/testbin/quillora-speak-test"
command -v pocketsphinx_continuous >/dev/null || { echo "pocketsphinx_continuous not installed"; exit 0; }
[ -x "$tool" ] && [ -x "$speak" ] || { echo "quillora-transcribe or the speech tool not built"; exit 0; }
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
text="Today I want to show you how to take a picture of the screen. First we open the panel and choose the folder where images are saved. Then we press the shortcut and drag a box around the window. The picture is copied so you can paste it into a message. Next we draw an arrow and write a short note beside the button. When the work is done we save the file and close the window. Now let us record the screen while we talk about the last step. You can stop the recording at any time with the same keys."
: > "$dir/text.txt"
for _ in 1 2 3 4 5 6 7; do printf '%s ' "$text" >> "$dir/text.txt"; done
"$speak" "$dir/text.txt" "$dir/speech22.wav" "$dir/words.json" >/dev/null
sox "$dir/speech22.wav" -r 16000 -c 1 -b 16 "$dir/speech.wav"
seconds=$(soxi -D "$dir/speech.wav")

measure() {  # $1: output file; rest: the command. Prints "user+sys wall".
    local out=$1; shift
    /usr/bin/time -f "%U %S %e" -o "$dir/time" "$@" > "$out" 2>/dev/null
    awk '{ printf "%.2f %.2f\n", $1 + $2, $3 }' "$dir/time"
}
read -r ours_cpu ours_wall < <(measure "$dir/ours.json" "$tool" "$dir/speech.wav")
read -r base_cpu base_wall < <(measure "$dir/base.txt" pocketsphinx_continuous -infile "$dir/speech.wav" -time yes)

wer() {  # $1: hypothesis words, one per line
    python3 - "$dir/text.txt" "$1" <<'PY'
import re, sys
ref = re.findall(r"[a-z']+", open(sys.argv[1]).read().lower())
hyp = [w for w in open(sys.argv[2]).read().split() if w]
d = list(range(len(hyp) + 1))
for i, r in enumerate(ref, 1):
    prev, d[0] = d[0], i
    for j, h in enumerate(hyp, 1):
        prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (r != h))
print(f"{100.0 * d[len(hyp)] / len(ref):.1f}")
PY
}
python3 -c 'import json,sys; print("\n".join(w["w"].lower() for w in json.load(open(sys.argv[1]))["words"]))' "$dir/ours.json" > "$dir/ours.words"
# The baseline prints a word per line with times; fillers and "(n)" suffixes are not words.
awk 'NF == 4 && $1 !~ /^[<\[]/ && $1 !~ /^\+\+/ { sub(/\([0-9]+\)$/, "", $1); print tolower($1) }' "$dir/base.txt" > "$dir/base.words"
ours_wer=$(wer "$dir/ours.words"); base_wer=$(wer "$dir/base.words")
echo "speech: ${seconds} s"
echo "quillora-transcribe: cpu ${ours_cpu} s, wall ${ours_wall} s, word error rate ${ours_wer} %"
echo "pocketsphinx_continuous: cpu ${base_cpu} s, wall ${base_wall} s, word error rate ${base_wer} %"
awk -v a="$ours_cpu" -v b="$base_cpu" -v s="$seconds" -v ow="$ours_wer" -v bw="$base_wer" 'BEGIN {
    printf "cpu ratio ours/baseline: %.2f (goal <= 0.6); real-time factor (cpu/audio): %.3f (goal < 0.25); word error rate difference: %+.1f points (goal <= +3)\n", a / b, a / s, ow - bw }'
