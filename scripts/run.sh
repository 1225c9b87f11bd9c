#!/usr/bin/env bash
# Starts the client window from the build folder given as $1 on the user's display. Without a
# display it starts the window under xvfb-run, saves a screenshot once the window shows, prints
# the screenshot's path and ends.
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
APP="$BUILD/app/v6tunnel"
TITLE="Zarvoke IPv6 Tunnel Client"

if [ "${2:-}" = "--inside-xvfb" ]; then
  SHOT=$3
  QT_QPA_PLATFORM=xcb "$APP" &
  app=$!
  geometry=""
  for _ in $(seq 1 200); do  # up to 20 s for the window to be mapped
    if info=$(xwininfo -name "$TITLE" 2>/dev/null) && grep -q "IsViewable" <<<"$info"; then
      x=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
      y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
      w=$(awk '/Width:/ {print $2}' <<<"$info")
      h=$(awk '/Height:/ {print $2}' <<<"$info")
      geometry="$x $y $w $h"
      break
    fi
    sleep 0.1
  done
  status=0
  if [ -z "$geometry" ]; then
    echo "run.sh: the window did not show" >&2
    status=1
  else
    sleep 1  # let it paint
    # shellcheck disable=SC2086
    "$BUILD/app/v6shot" "$SHOT" $geometry || status=1
  fi
  kill "$app" 2>/dev/null || true
  wait "$app" 2>/dev/null || true
  exit $status
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$APP"
fi

SHOT="$BUILD/v6tunnel-window.png"
rm -f "$SHOT"
xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$BUILD" --inside-xvfb "$SHOT"
echo "No display: the window ran under Xvfb. Screenshot: $SHOT"
