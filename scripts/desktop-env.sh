#!/usr/bin/env bash
# Source this file to get a private X11 desktop for tests or for running the app without a display:
# Xvfb on a free display, openbox, a tray host, a D-Bus session bus and an accessibility bus with
# IsEnabled set (the app counts as trusted for accessibility; QUILLORA_A11Y=0 leaves it out).
# `quillora_desktop_start [WIDTHxHEIGHT]` exports DISPLAY and DBUS_SESSION_BUS_ADDRESS;
# `quillora_desktop_stop` ends what it started.

quillora_desktop_pids=()

quillora_free_display() {
  local n
  for n in $(seq 90 190); do
    if [ ! -e "/tmp/.X${n}-lock" ] && [ ! -e "/tmp/.X11-unix/X${n}" ]; then
      echo "$n"; return 0
    fi
  done
  return 1
}

quillora_desktop_start() {
  local size="${1:-1920x1080}"
  local n
  n=$(quillora_free_display) || { echo "no free X display" >&2; return 1; }
  Xvfb ":$n" -screen 0 "${size}x24" -nolisten tcp +extension RANDR +extension Composite -ac >/dev/null 2>&1 &
  quillora_desktop_pids+=($!)
  export DISPLAY=":$n"
  local i
  for i in $(seq 1 100); do
    if xdpyinfo >/dev/null 2>&1; then break; fi
    sleep 0.05
  done
  xdpyinfo >/dev/null 2>&1 || { echo "Xvfb did not start on :$n" >&2; return 1; }
  if [ -z "${QUILLORA_KEEP_DBUS:-}" ] || [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
    # Without DISPLAY: with one, dbus-launch also records the bus on the X server and dies on an X
    # error when a window it reads there goes away meanwhile (the desktop is shared by many tests).
    eval "$(env -u DISPLAY dbus-launch --sh-syntax)"
    quillora_desktop_pids+=("$DBUS_SESSION_BUS_PID")
    if [ "${QUILLORA_A11Y:-1}" != 0 ] && [ -x /usr/libexec/at-spi-bus-launcher ]; then
      /usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
      quillora_desktop_pids+=($!)
      for i in $(seq 1 100); do
        if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1; then break; fi
        sleep 0.05
      done
      dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.freedesktop.DBus.Properties.Set \
        string:org.a11y.Status string:IsEnabled variant:boolean:true >/dev/null 2>&1 || true
    fi
  fi
  openbox --sm-disable >/dev/null 2>&1 &
  quillora_desktop_pids+=($!)
  trayer --edge top --align right --widthtype request --height 24 --transparent false >/dev/null 2>&1 &
  quillora_desktop_pids+=($!)
  # Give the window manager a moment to take its selection before clients map windows.
  for i in $(seq 1 100); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then break; fi
    sleep 0.05
  done
}

quillora_desktop_stop() {
  local p
  for p in "${quillora_desktop_pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  quillora_desktop_pids=()
}
