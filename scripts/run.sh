#!/usr/bin/env bash
# Starts Quillora. Without a display it starts a private one (Xvfb, openbox, a tray host) and says which.
set -euo pipefail
build="${1:-build}"
here="$(cd "$(dirname "$0")" && pwd)"
app="$build/app/shell/quillora"
if [ ! -x "$app" ]; then echo "The app is not built: $app" >&2; exit 1; fi
if [ -z "${DISPLAY:-}" ]; then
  source "$here/desktop-env.sh"
  trap quillora_desktop_stop EXIT
  quillora_desktop_start 1920x1080
  echo "No display was set: Quillora runs on its own virtual display $DISPLAY (view it with a VNC server such as x11vnc -display $DISPLAY)."
fi
exec_status=0
"$app" || exec_status=$?
exit $exec_status
