#!/usr/bin/env bash
# The gallery's first page over a library of 10,000 captures beside vipsthumbnail making the same
# page's thumbnails (480 pixels, the gallery's size) in one run; memory at 1,000 and 10,000 captures
# shows whether it grows with the library.
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
program="$build/bench/bench_gallery_first_page"
[ -x "$program" ] || { echo "bench_gallery_first_page not built"; exit 0; }
command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail missing (scripts/deps/library.txt)"; exit 0; }
work=$(mktemp -d /tmp/quillora-gallery-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

small=$(QT_QPA_PLATFORM=offscreen "$program" 1000 "$work/small")
large=$(QT_QPA_PLATFORM=offscreen "$program" 10000 "$work/large")
# A second run over the same files: the page as it paints when the files are in the page cache.
large=$(QT_QPA_PLATFORM=offscreen "$program" 10000 "$work/large")
value() { echo "$2" | awk -v k="$1" '$1 == k { print $2 }'; }

mapfile -t page < <(echo "$large" | awk '$1 == "page_file" { sub(/^page_file /, ""); print }')
mkdir -p "$work/vips"
start=$(date +%s%N)
vipsthumbnail --size 480 -o "$work/vips/%s.png" "${page[@]}"
vips_ms=$(( ($(date +%s%N) - start) / 1000000 ))

first=$(value first_page_ms "$large")
thumbs=$(value thumbnails_ms "$large")
echo "captures                       10000"
echo "first page painted (ms)        $first"
echo "page thumbnails ready (ms)     $thumbs   (${#page[@]} visible cards + preview)"
echo "vipsthumbnail, same page (ms)  $vips_ms"
awk -v a="$thumbs" -v b="$vips_ms" 'BEGIN { if (b > 0) printf "ratio gallery/vipsthumbnail   %.2f\n", a / b }'
echo "memory held, 1000 captures     $(value rss_mb "$small") MB"
echo "memory held, 10000 captures    $(value rss_mb "$large") MB"
