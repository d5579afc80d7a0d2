#!/usr/bin/env bash
# Quitting the app while an export renders: the wall time from the quit to the app's end, with the
# app's processor time beside it, on an idle machine and with every core kept busy by stress-ng
# (started here, stopped at the end). Goal: within 2 s, the render cancelled, not awaited.
# The figures come from the end-to-end test that quits mid-export (its recorded properties);
# RUNS sets how many runs a case (default 3).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
top="$(cd "$here/../../.." && pwd)"
build="${QUILLORA_BUILD_DIR:-$top/build}"
program="$build/app/viewer/tests/viewer_app_e2e_tests"
[ -x "$program" ] || { echo "skip: $program is not built"; exit 0; }
command -v stress-ng >/dev/null || { echo "skip: stress-ng is not installed"; exit 0; }
runs="${RUNS:-3}"
work=$(mktemp -d /tmp/quillora-quit-bench.XXXXXX)
load=""
stop_load() { if [ -n "$load" ]; then kill -TERM -- "-$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true; load=""; fi; }
trap 'stop_load; rm -rf "$work"' EXIT

measure() {
  local name="$1" i
  for i in $(seq 1 "$runs"); do
    "$program" --gtest_filter=AppViewer.AnExportCutShortByTheAppQuittingLeavesNothing \
      --gtest_output="json:$work/$name-$i.json" >"$work/$name-$i.log" 2>&1 || echo "run $i of $name failed (see the test's output)"
  done
  python3 - "$name" "$work" "$runs" <<'PY'
import json, statistics, sys
name, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
wall, cpu = [], []
for i in range(1, runs + 1):
    try:
        case = json.load(open(f"{work}/{name}-{i}.json"))["testsuites"][0]["testsuite"][0]
        wall.append(int(case["quitMilliseconds"]))
        cpu.append(int(case["quitCpuMilliseconds"]))
    except (OSError, KeyError, IndexError, ValueError):
        pass
if wall:
    print(f"{name}: quit during an export, median {statistics.median(wall):.0f} ms wall (max {max(wall)}), "
          f"app CPU {statistics.median(cpu):.0f} ms; goal 2000 ms; {len(wall)} runs")
else:
    print(f"{name}: no figures")
PY
}

measure idle
setsid stress-ng --cpu 0 --quiet </dev/null >/dev/null 2>&1 &
load=$!
measure busy
