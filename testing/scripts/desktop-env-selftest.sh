#!/usr/bin/env bash
# scripts/desktop-env.sh does not hand out a desktop without its window manager: with an openbox
# that exits at once, and with one that never takes its selection, the start fails naming the
# window manager and leaves none of what it started running; with the real programs it starts
# whole (window manager, tray host, accessibility bus).
set -u
top="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../scripts/desktop-env.sh
source "$top/scripts/desktop-env.sh"
unset DBUS_SESSION_BUS_ADDRESS QUILLORA_KEEP_DBUS
fake=$(mktemp -d /tmp/quillora-desktop-selftest.XXXXXX)
trap 'quillora_desktop_stop; rm -rf "$fake"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Each row: what the fake openbox does, the deadline (s), what the failure must say (a pattern).
check_refused() {
  local body="$1" deadline="$2" says="$3"
  printf '#!/bin/sh\n%s\n' "$body" >"$fake/openbox"
  chmod +x "$fake/openbox"
  local err started
  err=$( (PATH="$fake:$PATH" QUILLORA_DESKTOP_DEADLINE="$deadline" QUILLORA_A11Y=0 quillora_desktop_start 320x240 \
          && echo "STARTED $DISPLAY" >&2; echo "PIDS ${quillora_desktop_pids[*]}" >&2) 2>&1)
  case "$err" in *STARTED*) fail "a desktop without its window manager was started ($body)"; return ;; esac
  # shellcheck disable=SC2254 # `says` is a pattern
  case "$err" in *$says*) ;; *) fail "the failure did not say \"$says\" ($body): $err" ;; esac
  local pids
  pids=$(sed -n 's/^PIDS //p' <<<"$err")
  [ -z "$pids" ] || fail "pids still recorded after a failed start: $pids"
  local display
  display=$(sed -n 's/.* on \(:[0-9]*\).*/\1/p' <<<"$err" | head -1)
  [ -n "$display" ] || { fail "the failure did not name the display: $err"; return; }
  # Stopped: the server goes (its lock file with it) within the deadline of a stop.
  local n=${display#:} i
  for i in $(seq 1 200); do [ -e "/tmp/.X${n}-lock" ] || break; sleep 0.05; done
  [ -e "/tmp/.X${n}-lock" ] && fail "the X server on $display still runs after a failed start ($body)"
  pgrep -f "^sleep 61$" >/dev/null && fail "the window manager that never came still runs ($body)"
  return 0
}

check_refused 'exit 0' 60 "the window manager (openbox) exited before it came up"
check_refused 'exec sleep 61' 2 "the window manager (openbox) did not come up on :* within 2 s"

# The real programs: a whole desktop.
if quillora_desktop_start 320x240; then
  xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || fail "started without a window manager"
  [ -n "$(xdotool search --onlyvisible --class trayer)" ] || fail "started without a tray host"
  if [ -x /usr/libexec/at-spi-bus-launcher ]; then
    dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Get \
      string:org.a11y.Status string:IsEnabled | grep -q 'boolean true' || fail "started without the accessibility bus switched on"
  fi
  quillora_desktop_stop
else
  fail "the real desktop did not start"
fi

[ "$failures" -eq 0 ] && echo "desktop-env self-test passed"
exit $((failures > 0))
