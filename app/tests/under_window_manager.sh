#!/usr/bin/env bash
# Runs a command under a real X server (Xvfb) and window manager (openbox), with Qt on X11.
# Usage: under_window_manager.sh COMMAND [ARG...]
set -euo pipefail
if [ -z "${WM_DISPLAY_READY:-}" ]; then
  for tool in xvfb-run xauth openbox wmctrl; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/setup.sh installs it" >&2; exit 1; }
  done
  WM_DISPLAY_READY=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" bash "$0" "$@"
fi
log=$(mktemp)
openbox >"$log" 2>&1 & wm=$!
trap 'kill $wm 2>/dev/null; wait $wm 2>/dev/null; rm -f "$log"' EXIT
for _ in $(seq 600); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.1; done
wmctrl -m >/dev/null 2>&1 || { echo "openbox did not start:" >&2; cat "$log" >&2; exit 1; }
QT_QPA_PLATFORM=xcb "$@"
