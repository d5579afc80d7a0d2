#!/usr/bin/env bash
# Source this file to get a private X11 desktop for tests or for running the app without a display:
# Xvfb on a free display, openbox, a tray host, a D-Bus session bus and an accessibility bus with
# IsEnabled set (the app counts as trusted for accessibility; QUILLORA_A11Y=0 leaves it out).
# `quillora_desktop_start [WIDTHxHEIGHT]` exports DISPLAY and DBUS_SESSION_BUS_ADDRESS;
# `quillora_desktop_stop` ends what it started. A part that does not come up fails the start,
# named on standard error, with what was started stopped again.

quillora_desktop_pids=()

# quillora_desktop_start_xvfb SIZE: starts Xvfb on the first display number from 90 it can hold
# and exports DISPLAY. Desktops started at the same moment (the suite's own, and those of tests
# that start one) may try the same number: the server's lock file decides, so a number is taken
# only once the lock names this server's pid and the server answers; a server that lost the lock
# exits and the next number is tried. -noreset: the server keeps running as it is when its last
# client goes, so the probe's disconnect cannot reset it under the window manager's first
# connection.
quillora_desktop_start_xvfb() {
  local size="$1" n pid holder
  local deadline="${QUILLORA_DESKTOP_DEADLINE:-60}"
  for n in $(seq 90 190); do
    if [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ]; then continue; fi
    Xvfb ":$n" -screen 0 "${size}x24" -nolisten tcp -noreset +extension RANDR +extension Composite -ac >/dev/null 2>&1 &
    pid=$!
    local end=$((SECONDS + deadline))
    while :; do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      holder=$( { tr -d ' \n' <"/tmp/.X${n}-lock"; } 2>/dev/null)
      if [ "$holder" = "$pid" ] && DISPLAY=":$n" xdpyinfo >/dev/null 2>&1; then
        quillora_desktop_pids+=("$pid")
        export DISPLAY=":$n"
        return 0
      fi
      if [ "$SECONDS" -ge "$end" ]; then
        kill "$pid" 2>/dev/null
        echo "desktop: Xvfb did not come up on :$n within ${deadline} s" >&2
        return 1
      fi
      sleep 0.05
    done
  done
  echo "desktop: no free X display" >&2
  return 1
}

# How long each program of the desktop may take to come up (QUILLORA_DESKTOP_DEADLINE seconds,
# 60 by default): on a machine busy with the whole suite openbox has been seen to take more than
# 10 s; one that has not come in a minute will not.

# quillora_desktop_await WHAT PID CHECK...: runs CHECK until it succeeds while PID runs, for at
# most the deadline. A desktop without one of its parts is not used: it says which part is missing
# and fails (tests on it would fail far from the cause, or pass without what they test).
quillora_desktop_await() {
  local what="$1" pid="$2"
  shift 2
  local deadline="${QUILLORA_DESKTOP_DEADLINE:-60}"
  local end=$((SECONDS + deadline))
  until "$@" >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "desktop: $what exited before it came up on ${DISPLAY:-no display}" >&2
      return 1
    fi
    if [ "$SECONDS" -ge "$end" ]; then
      echo "desktop: $what did not come up on ${DISPLAY:-no display} within ${deadline} s" >&2
      return 1
    fi
    sleep 0.05
  done
}

# openbox publishes its check window before it has finished starting, and a dock mapped in between
# (trayer's panel) is never managed and stays hidden; the work area comes at the end of its start.
quillora_desktop_has_wm() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' &&
    xprop -root _NET_WORKAREA 2>/dev/null | grep -q ' = '
}
# trayer shows its panel once it holds the tray's selection. A window manager still starting when
# the panel asked to be mapped may have let the request go: a panel hidden for 3 s is mapped again.
quillora_desktop_tray_asked=0
quillora_desktop_has_tray() {
  [ -n "$(xdotool search --onlyvisible --class trayer 2>/dev/null)" ] && return 0
  if [ $((SECONDS - quillora_desktop_tray_asked)) -ge 3 ]; then
    quillora_desktop_tray_asked=$SECONDS
    local w
    for w in $(xdotool search --class trayer 2>/dev/null); do
      [ "$(xdotool getwindowname "$w" 2>/dev/null)" = panel ] && xdotool windowmap "$w" >/dev/null 2>&1
    done
  fi
  return 1
}
quillora_desktop_has_a11y() { dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress; }

quillora_desktop_start() {
  quillora_desktop_start_parts "$@" || { quillora_desktop_stop; return 1; }
}

quillora_desktop_start_parts() {
  local size="${1:-1920x1080}"
  quillora_desktop_start_xvfb "$size" || return 1
  if [ -z "${QUILLORA_KEEP_DBUS:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    # Without DISPLAY: with one, dbus-launch also records the bus on the X server and dies on an X
    # error when a window it reads there goes away meanwhile (the desktop is shared by many tests).
    local bus
    bus=$(env -u DISPLAY dbus-launch --sh-syntax) || { echo "desktop: dbus-launch could not start a session bus" >&2; return 1; }
    eval "$bus"
    quillora_desktop_pids+=("$DBUS_SESSION_BUS_PID")
    if [ "${QUILLORA_A11Y:-1}" != 0 ] && [ -x /usr/libexec/at-spi-bus-launcher ]; then
      /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
      quillora_desktop_pids+=($!)
      quillora_desktop_await "the accessibility bus (at-spi-bus-launcher)" "$!" quillora_desktop_has_a11y || return 1
      dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
        string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null 2>&1 ||
        { echo "desktop: the accessibility bus refused IsEnabled" >&2; return 1; }
    fi
  fi
  openbox --sm-disable >/dev/null 2>&1 &
  quillora_desktop_pids+=($!)
  # The window manager takes its selection before clients map windows: they are focused and framed.
  quillora_desktop_await "the window manager (openbox)" "$!" quillora_desktop_has_wm || return 1
  quillora_desktop_tray_asked=$SECONDS
  trayer --edge top --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
  quillora_desktop_pids+=($!)
  quillora_desktop_await "the tray host (trayer)" "$!" quillora_desktop_has_tray || return 1
}

quillora_desktop_stop() {
  local p
  for p in "${quillora_desktop_pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  quillora_desktop_pids=()
}
