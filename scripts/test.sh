#!/usr/bin/env bash
# Runs every test inside a private desktop and a throw-away home folder,
# so tests never touch the real display, home or settings.
set -euo pipefail
build="${1:-build}"
shift || true
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/desktop-env.sh"

scratch=$(mktemp -d /tmp/quillora-test.XXXXXX)
cleanup() { quillora_desktop_stop; rm -rf "$scratch"; }
trap cleanup EXIT

export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
# Every program that loads Tesseract runs it as the app does: OpenMP reads its thread limit only
# when it loads, and its idle threads spin for seconds on a busy machine.
export OMP_THREAD_LIMIT="${OMP_THREAD_LIMIT:-1}"
unset DBUS_SESSION_BUS_ADDRESS

quillora_desktop_start 1280x800
echo "Tests run on DISPLAY=$DISPLAY with HOME=$HOME"
# nproc would honour OMP_THREAD_LIMIT (set above for Tesseract) and run the tests one at a time.
# Many tests drive real programs (X servers, Chromium, PulseAudio, FFmpeg) on a shared, busy machine:
# a test that fails runs once more, and the failed attempt's output stays in the log above the rerun.
# QUILLORA_TEST_ATTEMPTS=1 turns that off.
# A --repeat of the caller's own takes its place.
repeat=(--repeat "until-pass:${QUILLORA_TEST_ATTEMPTS:-2}")
for arg in "$@"; do
  case "$arg" in --repeat*) repeat=() ;; esac
done
# Tests labelled "load" keep every processor busy (stress-ng) and would starve the tests beside
# them: `make soak` runs them on their own; a -L of the caller's own chooses them here.
exclude=(-LE '^load$')
for arg in "$@"; do
  case "$arg" in -L|-L*|--label-regex*) exclude=() ;; esac
done
# A -R or -L that chooses no test is a mistake, not a pass.
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(getconf _NPROCESSORS_ONLN)" --timeout 600 "${repeat[@]}" "${exclude[@]}" "$@"
