#!/usr/bin/env bash
# The long walk through the app before a release: each group of windows the explorer knows walks on
# its own desktop, all groups side by side, each starting the app with fresh random seeds until the
# time is up (default 600 s). Each seed is printed; QUILLORA_EXPLORE_SEED=<n> with
# `bash scripts/test.sh build -R AppExplorer` replays one.
set -euo pipefail
build="${1:-build}"
seconds="${2:-600}"
program="$build/testing/explorer/app_explorer_tests"
if [ ! -x "$program" ]; then echo "The explorer is not built: $program" >&2; exit 1; fi
scratch=$(mktemp -d /tmp/quillora-explore.XXXXXX)
pids=()
stop() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap 'stop; rm -rf "$scratch"' EXIT
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
# The tests as the program lists them: "Groups/AppExplorer." then one line per group.
mapfile -t names < <("$program" --gtest_list_tests | awk '/^[^ ]/ {suite=$1} /^  / {print suite $1}')
for name in "${names[@]}"; do
  group="${name##*/}"
  home="$scratch/$group"
  mkdir -p "$home"
  (
    export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache"
    QUILLORA_EXPLORE_SECONDS="$seconds" exec "$program" --gtest_filter="$name" > "$scratch/$group.out" 2>&1
  ) &
  pids+=($!)
done
echo "Walking ${#names[@]} groups of windows side by side for $seconds s; each group's walk follows when it ends."
status=0
for i in "${!names[@]}"; do
  group="${names[$i]##*/}"
  if wait "${pids[$i]}"; then result=passed; else result=FAILED; status=1; fi
  echo "===== $group: $result"
  cat "$scratch/$group.out"
done
pids=()
exit $status
