#!/usr/bin/env bash
# The gallery's first page over a library of 10,000 captures beside vipsthumbnail making the same
# page's thumbnails (480 pixels, the gallery's size), once on an idle machine and once with every
# core kept busy by a load generator started here (stress-ng --cpu 0, stopped at the end); wall
# time with CPU time beside it. Also one thumbnail decode, the card's reduced decode beside the
# capture module's reader on the same file, and the memory the gallery holds at 1,000 and 10,000
# captures (whether it grows with the library).
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
program="$build/bench/bench_gallery_first_page"
[ -x "$program" ] || { echo "bench_gallery_first_page not built"; exit 0; }
command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail missing (scripts/deps/library.txt)"; exit 0; }
work=$(mktemp -d /tmp/quillora-gallery-bench.XXXXXX)
load=""
stop_load() { if [ -n "$load" ]; then kill -TERM -- "-$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true; load=""; fi; }
trap 'stop_load; rm -rf "$work"' EXIT

# The libraries are made before any timing.
small=$(QT_QPA_PLATFORM=offscreen "$program" 1000 "$work/small")
QT_QPA_PLATFORM=offscreen "$program" 10000 "$work/large" >/dev/null
value() { echo "$2" | awk -v k="$1" '$1 == k { print $2 }'; }

for state in idle busy; do
  if [ "$state" = busy ]; then
    command -v stress-ng >/dev/null || { echo "stress-ng missing: no run under load"; break; }
    setsid stress-ng --cpu 0 --quiet >/dev/null 2>&1 &
    load=$!
    sleep 1
    echo "== every core busy (stress-ng --cpu 0)"
  else
    echo "== idle"
  fi
  # The files are in the page cache for both: the page as it paints on a second opening.
  large=$(QT_QPA_PLATFORM=offscreen "$program" 10000 "$work/large")
  mapfile -t page < <(echo "$large" | awk '$1 == "page_file" { sub(/^page_file /, ""); print }')
  rm -rf "$work/vips"; mkdir -p "$work/vips"
  TIMEFORMAT='%R %U %S'
  vips=$( { time vipsthumbnail --size 480 -o "$work/vips/%s.png" "${page[@]}" >/dev/null 2>&1; } 2>&1 )
  vips_ms=$(echo "$vips" | awk '{ printf "%.0f", $1 * 1000 }')
  vips_cpu_ms=$(echo "$vips" | awk '{ printf "%.0f", ($2 + $3) * 1000 }')
  printf '  first page painted            %s ms wall / %s ms CPU (main thread %s ms)   goal < 150 ms under load\n' \
    "$(value first_page_ms "$large")" "$(value first_page_cpu_ms "$large")" "$(value first_page_main_thread_cpu_ms "$large")"
  printf '  page thumbnails ready         %s ms wall / %s ms CPU   (%s visible cards + preview)\n' \
    "$(value thumbnails_ms "$large")" "$(value thumbnails_cpu_ms "$large")" "${#page[@]}"
  printf '  vipsthumbnail, same page      %s ms wall / %s ms CPU\n' "$vips_ms" "$vips_cpu_ms"
  awk -v a="$(value thumbnails_ms "$large")" -v b="$vips_ms" 'BEGIN { if (b > 0) printf "  ratio thumbnails/vipsthumbnail %.2f\n", a / b }'
  printf '  one thumbnail, card decode    %s ms wall / %s ms CPU; capture reader %s ms / %s ms\n' \
    "$(value decode_card_ms "$large")" "$(value decode_card_cpu_ms "$large")" \
    "$(value decode_reader_ms "$large")" "$(value decode_reader_cpu_ms "$large")"
  stop_load
done
echo "memory held, 1000 captures     $(value rss_mb "$small") MB"
echo "memory held, 10000 captures    $(value rss_mb "$large") MB"
