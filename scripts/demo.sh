#!/usr/bin/env bash
# The whole product at work, as root: two network namespaces joined by veth, v6tunneld in one
# with a demo user, the client window in the other under Xvfb. The window is filled in and
# connected by typing into it, an IPv6 ping crosses the tunnel, a screenshot of the window is
# saved, then the window disconnects and everything is removed again.
# Usage: scripts/demo.sh [build folder]   (default: build)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "${1:-$ROOT/build}"
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
TITLE="Zarvoke IPv6 Tunnel Client"
SRV=v6demo-srv CLI=v6demo-cli
SRV_V4=192.0.2.1 CLI_V4=192.0.2.2  # documentation addresses, only inside the namespaces
SHOT="$BUILD/v6tunnel-demo.png"

if [ "${2:-}" = "--inside-xvfb" ]; then
  # Runs in the client's namespace with a display: start the window and type into it.
  "$BUILD/app/v6tunnel" &
  app=$!
  win=""
  for _ in $(seq 1 200); do
    win=$(xdotool search --name "$TITLE" 2>/dev/null | head -1) && [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || { echo "demo: the window did not show" >&2; kill $app; exit 1; }
  sleep 1
  xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
  # The fields in tab order: tunnel server, user name, password; Enter presses Connect.
  xdotool key --window "$win" ctrl+a
  xdotool type --delay 20 "$SRV_V4"
  xdotool key Tab ctrl+a
  xdotool type --delay 20 "demo"
  xdotool key Tab ctrl+a
  xdotool type --delay 20 "demo-password"
  xdotool key Return
  for _ in $(seq 1 100); do
    ip -6 route show default | grep -q . && break
    sleep 0.1
  done
  server_v6=$(sed -n 's/.*demo signed in from [^:]*:[0-9]*: [^ ]* [^ ]* [^ ]* \([^ ]*\).*/\1/p' \
    "$3/server.log" | tail -1)
  [ -n "$server_v6" ] || { echo "demo: the sign-in did not succeed" >&2; kill $app; exit 1; }
  echo "demo: ping $server_v6 through the tunnel"
  ping -6 -c 3 -W 5 "$server_v6"
  sleep 0.5
  eval "$(xdotool getwindowgeometry --shell "$win")"
  "$BUILD/app/v6shot" "$SHOT" "$X" "$Y" "$WIDTH" "$HEIGHT"
  xdotool key --window "$win" Return  # Disconnect
  for _ in $(seq 1 100); do
    grep -q "quit" "$3/server.log" && break
    sleep 0.1
  done
  kill $app
  wait $app 2>/dev/null || true
  exit 0
fi

[ "$(id -u)" -eq 0 ] || { echo "demo: run as root (network namespaces, TUN devices)" >&2; exit 1; }
bash "$ROOT/scripts/deps.sh"
[ -f "$BUILD/CMakeCache.txt" ] || cmake -S "$ROOT" -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j2 --target v6tunnel v6tunneld v6shot >/dev/null

WORK=$(mktemp -d /tmp/v6demo-XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill -TERM "$server" 2>/dev/null && wait "$server" 2>/dev/null || true
  ip netns del $SRV 2>/dev/null || true
  ip netns del $CLI 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
ip netns del $SRV 2>/dev/null || true
ip netns del $CLI 2>/dev/null || true
ip netns add $SRV
ip netns add $CLI
ip link add v6demo0 netns $SRV type veth peer name v6demo1 netns $CLI
ip -n $SRV addr add $SRV_V4/24 dev v6demo0
ip -n $CLI addr add $CLI_V4/24 dev v6demo1
for ns in $SRV $CLI; do
  ip -n $ns link set lo up
  ip -n $ns link set "$(ip -n $ns -o link | awk -F': ' '/v6demo/ {print $2}' | cut -d@ -f1)" up
done

# The server: its program folder holds plindor.ini and access.inf.
mkdir -p "$WORK/server" "$WORK/client-state"
cp "$BUILD/app/v6tunneld" "$WORK/server/"
# Its status socket stays in the demo's folder, away from an installed server's.
printf '[tunnel-server]\r\nlisten=%s:20200\r\nauth=text\r\npool=fd00:6:7::/64\r\nstatus=%s\r\n' \
  "$SRV_V4" "$WORK/server/v6tunneld.sock" >"$WORK/server/plindor.ini"
printf 'demo demo-password\r\n' >"$WORK/server/access.inf"
chmod 600 "$WORK/server/access.inf"
# Started as root, v6tunneld binds and then runs as "v6tunnel" (or "nobody"): access.inf is
# that account's, its folder open to it, and so is the TUN device (a 0600 /dev/net/tun gets a
# 0666 node mounted over it in the server's own mount namespace, the host's stays as it is).
account=nobody
getent passwd v6tunnel >/dev/null && account=v6tunnel
chown "$account" "$WORK/server/access.inf"
chmod 755 "$WORK" "$WORK/server"
tun_setup=""
if [ "$(stat -c %a /dev/net/tun)" != 666 ]; then
  mknod -m 0666 "$WORK/tun" c 10 200
  tun_setup="mount --bind '$WORK/tun' /dev/net/tun && "
fi
ip netns exec $SRV sh -c "${tun_setup}exec '$WORK/server/v6tunneld'" 2>"$WORK/server.log" &
server=$!
for _ in $(seq 1 50); do grep -q listening "$WORK/server.log" && break; sleep 0.1; done

# The client window, with settings kept in a folder of the demo's own.
rm -f "$SHOT"
ip netns exec $CLI env V6TUNNEL_ROOT="$WORK/client-state" \
  xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$BUILD" --inside-xvfb "$WORK"
kill -TERM "$server"
wait "$server" || true
server=""
echo "--- server log"
cat "$WORK/server.log"
echo "Screenshot: $SHOT"
