#!/bin/sh
# on_x.sh TESTS FILTER: runs the window tests of FILTER on a fresh Xvfb display.
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "skipped: xvfb-run is missing (apt-get install xvfb xauth)"
  exit 77
fi
# Under LeakSanitizer: the X11 plugin's D-Bus buffer is not ours.
LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan_x11.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export LSAN_OPTIONS
exec xvfb-run -a -s "-screen 0 1280x800x24" "$1" --gtest_filter="$2"
