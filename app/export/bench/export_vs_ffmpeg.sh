#!/usr/bin/env bash
# Recording export beside the ffmpeg command line on a generated 1080p30 recording (120 s unless
# BENCH_EXPORT_SECONDS says otherwise): smart-cut passthrough and hybrid beside stream-copy cuts and
# beside exact re-encoded cuts, and full renders (speed 1.2, zoom hold, backdrop) beside the same
# work done by ffmpeg with our x265 options, filters doing the same and the same thread count.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../../.." && pwd)"
build="${QUILLORA_BUILD_DIR:-$top/build}"
tool="$build/app/export/quillora-export"
[ -x "$tool" ] || { echo "missing $tool (build first)"; exit 1; }
exec python3 -u "$here/export_vs_ffmpeg.py" "$tool" "$build"
