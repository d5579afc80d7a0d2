#!/usr/bin/env bash
# Saving a 5120x2880 annotated capture (PNG encode, SHA-256, document, sidecar, atomic writes)
# beside ImageMagick's plain PNG encoding of the same pixels, in the same run.
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
program="$build/editor-core/editor_save_once"
[ -x "$program" ] || { echo "skip: $program is not built"; exit 0; }
command -v convert >/dev/null || { echo "skip: ImageMagick convert is not installed"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quillora-save-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
read -r ours ourBytes < <("$program" "$work")
best=""
for _ in 1 2 3; do
  start=$(date +%s.%N)
  convert -size 5120x2880 -depth 8 rgba:"$work/pixels.rgba" "$work/convert.png"
  end=$(date +%s.%N)
  t=$(echo "$end - $start" | bc -l)
  if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
done
theirBytes=$(stat -c %s "$work/convert.png")
printf 'save 5120x2880 (encode+hash+write): %.3f s, %d bytes\n' "$ours" "$ourBytes"
printf 'ImageMagick convert to PNG:         %.3f s, %d bytes\n' "$best" "$theirBytes"
printf 'time ratio ours/convert: %.2f   size ratio ours/convert: %.2f\n' \
  "$(echo "$ours / $best" | bc -l)" "$(echo "$ourBytes / $theirBytes" | bc -l)"
