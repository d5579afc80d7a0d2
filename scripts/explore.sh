#!/usr/bin/env bash
# The long walk through the app before a release: the explorer keeps starting the app with fresh
# random seeds until the time is up (default 600 s). Each seed is printed; QUILLORA_EXPLORE_SEED=<n>
# with `bash scripts/test.sh build -R AppExplorer` replays one.
set -euo pipefail
build="${1:-build}"
seconds="${2:-600}"
program="$build/testing/explorer/app_explorer_tests"
if [ ! -x "$program" ]; then echo "The explorer is not built: $program" >&2; exit 1; fi
scratch=$(mktemp -d /tmp/quillora-explore.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CACHE_HOME="$scratch/home/.cache" XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
QUILLORA_EXPLORE_SECONDS="$seconds" "$program"
