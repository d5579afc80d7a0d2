#!/usr/bin/env bash
# The AI helper's tools and cold start beside plain Node baselines, and the hand-off frame
# extraction beside ffmpeg writing one JPEG a second. One run; wall and CPU time.
set -euo pipefail
build="${QUILLORA_BUILD_DIR:?}"
here="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d /tmp/quillora-helper-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
node "$here/helper_bench.mjs" "$build/AIHelper" "$work"

# Extraction: a 60 s 1920x1080 recording; frames, grids and the rest vs ffmpeg -vf fps=1,scale.
rec="$work/rec"
mkdir -p "$rec" "$work/ff"
ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=s=1920x1080:r=30:d=60 -c:v libx264 -pix_fmt yuv420p "$rec/video.mp4"
printf '{"id":"rec","startedAt":"2026-01-01T00:00:00Z","duration":60}' >"$rec/manifest.json"
python3 - "$build/app/ai/quillora-handoff" "$rec" "$work/ff" <<'PY'
import resource, subprocess, sys, time
tool, rec, ff = sys.argv[1:]
def run(argv):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
ow, oc = run([tool, "build", rec])
bw, bc = run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", rec + "/video.mp4", "-vf", "fps=1,scale=1440:-2",
              "-q:v", "3", ff + "/f%04d.jpg"])
print(f"hand-off extraction (60 s 1080p): ours {ow:.2f} s wall / {oc:.2f} s CPU; ffmpeg fps=1,scale {bw:.2f} s wall / {bc:.2f} s CPU; "
      f"ratio wall {ow/bw:.2f}, CPU {oc/bc:.2f} (goal <= 0.9)")
PY
