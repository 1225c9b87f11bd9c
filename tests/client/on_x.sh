#!/bin/sh
# on_x.sh TESTS FILTER [WM]: runs the window tests of FILTER on a fresh Xvfb display, with the
# window manager WM running there when given.
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "skipped: xvfb-run is missing (apt-get install xvfb xauth)"
  exit 77
fi
# Under LeakSanitizer: the X11 plugin's D-Bus buffer is not ours.
# A real X display, whatever platform the caller's environment names (CI sets offscreen).
QT_QPA_PLATFORM=xcb
export QT_QPA_PLATFORM
LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan_x11.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export LSAN_OPTIONS
if [ "$1" = "--inside" ]; then
  shift
  "$3" >/dev/null 2>&1 &
  wm=$!
  for _ in $(seq 1 100); do  # up to 10 s for it to take the screen
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.1
  done
  V6_TEST_WINDOW_MANAGER=$3 "$1" --gtest_filter="$2"
  status=$?
  kill "$wm" 2>/dev/null
  wait "$wm" 2>/dev/null
  exit $status
fi
if [ -n "$3" ]; then
  if ! command -v "$3" >/dev/null 2>&1; then
    echo "skipped: $3 is missing (apt-get install $3)"
    exit 77
  fi
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inside "$1" "$2" "$3"
fi
exec xvfb-run -a -s "-screen 0 1280x800x24" "$1" --gtest_filter="$2"
