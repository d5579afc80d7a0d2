#!/usr/bin/env bash
# The scrolling capture's page selector in the running app: Shift+Super+7 to the dim's first frame
# on screen, and a pointer move onto a page to the highlight's first frame (goals: 150 ms and
# 100 ms). Runs inside scripts/bench.sh's desktop (DISPLAY and the accessibility bus set).
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
probe="$build/app/scrolling/controller/scroll_picker_latency"
fixture="$build/app/scrolling/controller/tests/scroll_fixture"
app="$build/app/shell/quillora"
for f in "$probe" "$fixture" "$app"; do
  [ -x "$f" ] || { echo "skipped: $f not built"; exit 0; }
done
"$probe" "$app" "$fixture" "${QUILLORA_PICKER_RUNS:-10}"
