#!/usr/bin/env bash
# Saving a 5120x2880 annotated capture (PNG encode, SHA-256, document, sidecar, atomic writes)
# beside ImageMagick's plain PNG encoding of the same pixels at its defaults, in the same run:
# file sizes, wall time and CPU time (user + system of the process, all threads), once on an idle
# machine and once with every core kept busy by a load generator started here (stress-ng --cpu 0,
# stopped at the end).
set -euo pipefail
build="${QUILLORA_BUILD_DIR:-build}"
program="$build/editor-core/editor_save_once"
[ -x "$program" ] || { echo "skip: $program is not built"; exit 0; }
command -v convert >/dev/null || { echo "skip: ImageMagick convert is not installed"; exit 0; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quillora-save-bench.XXXXXX")
load=""
stop_load() { if [ -n "$load" ]; then kill -TERM -- "-$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true; load=""; fi; }
trap 'stop_load; rm -rf "$work"' EXIT

# Best of three convert runs: "wall cpu" in seconds, from wait4.
convert_best() {
  python3 - "$work" <<'PY'
import os, subprocess, sys, time
work = sys.argv[1]
best = None
for _ in range(3):
    start = time.perf_counter()
    child = subprocess.Popen(["convert", "-size", "5120x2880", "-depth", "8", f"rgba:{work}/pixels.rgba", f"{work}/convert.png"])
    _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("convert failed")
    wall, cpu = time.perf_counter() - start, usage.ru_utime + usage.ru_stime
    if best is None or wall < best[0]:
        best = (wall, cpu)
print(f"{best[0]:.4f} {best[1]:.4f}")
PY
}

for state in idle busy; do
  if [ "$state" = busy ]; then
    if ! command -v stress-ng >/dev/null; then echo "skip the loaded run: stress-ng is not installed"; break; fi
    setsid stress-ng --cpu 0 --quiet >/dev/null 2>&1 &
    load=$!
    sleep 1
  fi
  read -r ours oursCpu ourBytes < <("$program" "$work")
  read -r theirs theirsCpu < <(convert_best)
  theirBytes=$(stat -c %s "$work/convert.png")
  stop_load
  label=$([ "$state" = idle ] && echo "idle" || echo "every core busy (stress-ng --cpu 0)")
  echo "editor save of a 5120x2880 annotated image, $label: wall s / CPU s / bytes"
  printf '  save (encode+hash+document+writes)  %7.3f / %7.3f / %d\n' "$ours" "$oursCpu" "$ourBytes"
  printf '  ImageMagick convert to PNG          %7.3f / %7.3f / %d\n' "$theirs" "$theirsCpu" "$theirBytes"
  printf '  size ours / convert = %.2f (goal <= 1.25); convert / ours: wall %.1fx, CPU %.1fx (goal >= 4x)\n' \
    "$(echo "$ourBytes / $theirBytes" | bc -l)" "$(echo "$theirs / $ours" | bc -l)" "$(echo "$theirsCpu / $oursCpu" | bc -l)"
done
