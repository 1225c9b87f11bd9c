#!/usr/bin/env bash
# Bytes delivered through tunnels over an access link narrower than the tunnel: runs the
# path-MTU namespace cases of tunnel_tests (every server path, access MTU 1492, 1400 and 1300,
# bulk TCP both ways; then a forged path MTU of 552 toward the server, 1200-byte pings) and
# prints one row per case. As root.
# Usage: bench/path_mtu.sh [tunnel_tests binary]
set -uo pipefail
TESTS=${1:-build/tests/tunnel/tunnel_tests}
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces, TUN devices)" >&2; exit 1; }
[ -x "$TESTS" ] || { echo "build $TESTS first" >&2; exit 1; }
out=$("$TESTS" --gtest_filter='Paths/PathMtu*' 2>&1)
printf '%-28s %-10s %12s %12s\n' path link up down
grep '^path-mtu:' <<<"$out" | while read -r _ name what rest; do
  if [ "$what" = forged-552 ]; then
    read -r _ got _ total <<<"$rest"
    printf '%-28s %-10s %25s\n' "$name" forged-552 "pings $got/$total"
  else
    read -r _ up _ down _ total <<<"$rest"
    printf '%-28s %-10s %12s %12s  (of %s)\n' "$name" "$what" "$up" "$down" "$total"
  fi
done
grep -E '^\[  PASSED  \] [0-9]+ tests?\.$|^ *[0-9]+ FAILED TESTS?$' <<<"$out"
