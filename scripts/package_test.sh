#!/usr/bin/env bash
# Installs the Debian packages built by `make package` (in $1, default build-pkg) into this
# machine, checks their files, capabilities, user, unit and programs, serves one sign-in from
# the packaged files (the unit's ExecStart line, run as the unit runs it, inside a network
# namespace of its own), then removes and purges them. Needs root; leaves the machine as it
# found it (a system user it created is deleted again).
set -euo pipefail
PKG=$(cd "${1:-build-pkg}" && pwd)
if [ "$(id -u)" -ne 0 ]; then echo "package test SKIPPED: needs root"; exit 0; fi
for p in v6tunnel v6tunneld; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed\|config-files'; then
    echo "package test SKIPPED: $p is already on this machine; not touching it"; exit 0
  fi
done
shopt -s nullglob
debs=("$PKG"/v6tunnel_*.deb "$PKG"/v6tunneld_*.deb)
[ ${#debs[@]} -eq 2 ] || { echo "FAIL: expected v6tunnel_*.deb and v6tunneld_*.deb in $PKG" >&2; exit 1; }

NS=v6pkg$$
PROF=v6pkg$$  # a profile name no administrator uses
WORK=$(mktemp -d /tmp/v6pkg.XXXXXX)
user_existed=0
getent passwd v6tunnel >/dev/null && user_existed=1
server=""
cleanup() {
  set +e
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  ip netns del "$NS" 2>/dev/null
  for p in v6tunnel v6tunneld; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed\|config-files' &&
      dpkg --purge "$p" >/dev/null 2>&1
  done
  if [ $user_existed -eq 0 ] && getent passwd v6tunnel >/dev/null; then
    deluser --quiet --system v6tunnel >/dev/null 2>&1
    getent group v6tunnel >/dev/null && delgroup --quiet --system v6tunnel >/dev/null 2>&1
  fi
  rm -f /etc/v6tunnel/profiles/$PROF.conf /etc/v6tunnel/profiles/$PROF.password \
    /etc/systemd/system/multi-user.target.wants/v6tunneld.service \
    "/etc/systemd/system/multi-user.target.wants/v6tunnel-up@$PROF.service"
  rmdir /etc/v6tunnel/profiles /etc/v6tunnel 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }

export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends "${debs[@]}" >"$WORK/apt.log" 2>&1 ||
  { cat "$WORK/apt.log" >&2; fail "apt-get install"; }
ok "installed ${debs[*]##*/}"

# Files.
for f in /usr/bin/v6tunnel /usr/share/applications/v6tunnel.desktop \
         /usr/share/icons/hicolor/scalable/apps/v6tunnel.svg /usr/share/man/man1/v6tunnel.1.gz; do
  dpkg -L v6tunnel | grep -qx "$f" && [ -e "$f" ] || fail "v6tunnel lacks $f"
done
# The headless client and its units belong to the window's package once they are built.
SRC=$(cd "$(dirname "$0")/.." && pwd)
up_units=()
for u in "$SRC"/packaging/systemd/v6tunnel-up*; do up_units+=("/usr/lib/systemd/system/${u##*/}"); done
if [ ${#up_units[@]} -gt 0 ]; then
  for f in /usr/bin/v6tunnel-up /usr/share/man/man1/v6tunnel-up.1.gz "${up_units[@]}"; do
    dpkg -L v6tunnel | grep -qx "$f" && [ -e "$f" ] || fail "v6tunnel lacks $f"
  done
  ok "v6tunnel carries v6tunnel-up and ${up_units[*]##*/}"
fi
UNIT=/usr/lib/systemd/system/v6tunneld.service
for f in /usr/sbin/v6tunneld $UNIT /usr/share/man/man8/v6tunneld.8.gz \
         /usr/share/doc/v6tunneld/examples/plindor.ini /usr/share/doc/v6tunneld/examples/access.inf \
         /etc/v6tunnel/plindor.ini /etc/v6tunnel/access.inf; do
  dpkg -L v6tunneld | grep -qx "$f" && [ -e "$f" ] || fail "v6tunneld lacks $f"
done
ok "files in place"
conffiles=$(dpkg-query -W -f='${Conffiles}' v6tunneld)
for f in /etc/v6tunnel/plindor.ini /etc/v6tunnel/access.inf; do
  grep -q "$f" <<<"$conffiles" || fail "$f is not a conffile"
done
ok "conffiles: $(awk '{print $1}' <<<"$conffiles" | xargs)"
for want in "v6tunnel libqt6widgets6" "v6tunnel libc6" "v6tunnel libcap2-bin" \
            "v6tunneld libsystemd0" "v6tunneld adduser" "v6tunneld libstdc++6"; do
  set -- $want
  dpkg-query -W -f='${Depends}' "$1" | grep -q "$2" || fail "$1 does not depend on $2"
done
ok "Depends: v6tunnel: $(dpkg-query -W -f='${Depends}' v6tunnel)"
ok "Depends: v6tunneld: $(dpkg-query -W -f='${Depends}' v6tunneld)"
command -v desktop-file-validate >/dev/null &&
  { desktop-file-validate /usr/share/applications/v6tunnel.desktop || fail "desktop entry"; }

# Capabilities and the system user.
caps=$(getcap /usr/bin/v6tunnel)
grep -q "cap_net_admin,cap_net_raw,cap_bpf=ep" <<<"$caps" || fail "capabilities of v6tunnel: '$caps'"
ok "$caps"
IFS=: read -r _ _ uid gid _ home shell < <(getent passwd v6tunnel) || fail "no user v6tunnel"
[ "$uid" -lt 1000 ] || fail "v6tunnel is not a system user (uid $uid)"
case "$shell" in */nologin|*/false) ;; *) fail "v6tunnel has a login shell: $shell" ;; esac
ok "system user v6tunnel ($uid:$gid, $home, $shell)"
for f in /etc/v6tunnel/plindor.ini /etc/v6tunnel/access.inf; do
  [ "$(stat -c %U:%G:%a "$f")" = root:v6tunnel:640 ] || fail "$f is $(stat -c %U:%G:%a "$f")"
done
ok "settings root:v6tunnel 0640"

# The unit.
verify_opts=()
command -v man >/dev/null || verify_opts=(--man=no)
# (It also reads the units ours names or follows; their complaints are not ours.)
systemd-analyze verify "${verify_opts[@]}" "$UNIT" >"$WORK/verify.log" 2>&1 || true
if grep -i "v6tunnel" "$WORK/verify.log"; then fail "systemd-analyze verify $UNIT"; fi
ok "systemd-analyze verify $UNIT"
if systemd-analyze security --offline=yes "$UNIT" >"$WORK/security.log" 2>&1; then
  ok "systemd-analyze security: $(grep -i "overall exposure" "$WORK/security.log")"
else
  echo "note: systemd-analyze security --offline could not run: $(tail -1 "$WORK/security.log")"
fi
grep -qx "User=v6tunnel" $UNIT && grep -qx "Type=notify" $UNIT &&
  grep -qx "AmbientCapabilities=CAP_NET_ADMIN CAP_NET_RAW CAP_BPF" $UNIT &&
  grep -qx "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_BPF" $UNIT || fail "unit settings"

# The programs.
/usr/sbin/v6tunneld --version | grep -Eq '^v6tunneld [0-9]+\.[0-9]+\.[0-9]+ \(git [0-9a-f]' ||
  fail "v6tunneld --version"
ok "$(/usr/sbin/v6tunneld --version)"
/usr/bin/v6tunnel --version | grep -q '^v6tunnel ' || fail "v6tunnel --version"
set +e
/usr/sbin/v6tunneld --check >"$WORK/check.log" 2>&1; rc=$?
set -e
[ $rc -eq 1 ] && grep -q "^settings: /etc/v6tunnel/plindor.ini$" "$WORK/check.log" &&
  grep -q "no user can sign in" "$WORK/check.log" ||
  { cat "$WORK/check.log"; fail "--check of the fresh install (no users yet) should say so, exit 1"; }
ok "installed v6tunneld reads /etc/v6tunnel; --check says no user can sign in yet"

# One sign-in from the packaged files: a user added to /etc/v6tunnel/access.inf, the unit's
# ExecStart line run as the unit runs it (user v6tunnel, exactly the two capabilities, no new
# privileges), in a network namespace whose loopback it listens on, with a notify socket.
printf 'alice wonderland ; Alice\r\n' >>/etc/v6tunnel/access.inf
/usr/sbin/v6tunneld --check | grep -q "access.inf: 1 user, 0 realms" || fail "--check after adding alice"
exec_start=$(sed -n 's/^ExecStart=//p' $UNIT)
ip netns add "$NS"
ip -n "$NS" link set lo up
chmod 0755 "$WORK"
python3 - "$WORK/notify.sock" "$WORK/notify.log" <<'EOF' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1]); os.chmod(sys.argv[1], 0o777); s.settimeout(60)
with open(sys.argv[2], "a") as log:
    try:
        while True:
            log.write(s.recv(4096).decode() + "\n"); log.flush()
    except socket.timeout:
        pass
EOF
notifier=$!
for _ in $(seq 100); do [ -S "$WORK/notify.sock" ] && break; sleep 0.05; done
# /dev/net/tun may be 0600 on this machine: the namespace's private mount table gets a node
# the service user may open, as udev gives Debian machines (0666); the real one is untouched.
ip netns exec "$NS" sh -c '
  if [ "$(stat -c %a /dev/net/tun)" != 666 ]; then
    mount -t tmpfs -o mode=0755 v6pkg /dev/net && mknod -m 0666 /dev/net/tun c 10 200 || exit 97
  fi
  exec setpriv --reuid=v6tunnel --regid=v6tunnel --init-groups --no-new-privs \
    --inh-caps=-all,+net_admin,+net_raw --ambient-caps=-all,+net_admin,+net_raw \
    --bounding-set=-all,+net_admin,+net_raw env NOTIFY_SOCKET="$1" $2' \
  sh "$WORK/notify.sock" "$exec_start" 2>"$WORK/server.log" &
server=$!
for _ in $(seq 200); do grep -q "listening on" "$WORK/server.log" && break; sleep 0.05; done
grep -q "listening on 0.0.0.0:20200" "$WORK/server.log" || { cat "$WORK/server.log"; fail "server did not listen"; }
ok "ExecStart line listens: $(grep -o 'listening on.*' "$WORK/server.log")"
ip netns exec "$NS" python3 - <<'EOF' || { cat "$WORK/server.log"; fail "sign-in"; }
import hashlib, socket, sys
s = socket.create_connection(("127.0.0.1", 20200), timeout=10)
f = s.makefile("rb")
challenge = f.readline().decode().split()[1]
digest = hashlib.md5(bytes([0x5A]) + b"wonderland" + challenge.encode()).hexdigest()
s.sendall(f"tunnel alice 5A{digest.upper()} host\r\n".encode())
reply = f.readline().decode().strip()
print("sign-in reply:", reply)
if not reply.startswith("+OK "):
    sys.exit(1)
s.sendall(b"PING\r\n")
print("PING reply:", f.readline().decode().strip())
s.sendall(b"quit\r\n")
f.readline()
EOF
for _ in $(seq 100); do grep -q "tunnel of alice removed" "$WORK/server.log" && break; sleep 0.05; done
kill -TERM "$server"
set +e; wait "$server"; rc=$?; set -e
server=""
cat "$WORK/server.log"
[ $rc -eq 0 ] || fail "v6tunneld ended with status $rc"
grep -q "alice signed in" "$WORK/server.log" || fail "no sign-in in the server's log"
grep -q "tunnel of alice removed" "$WORK/server.log" || fail "tunnel not removed"
grep -q "info: stopped" "$WORK/server.log" || fail "server did not stop cleanly"
kill "$notifier" 2>/dev/null; wait "$notifier" 2>/dev/null || true
grep -q "READY=1" "$WORK/notify.log" && grep -q "STATUS=listening on port 20200, 1 session" "$WORK/notify.log" ||
  { cat "$WORK/notify.log"; fail "notifications"; }
ok "served one sign-in as user v6tunnel; notified: $(grep -c . "$WORK/notify.log") messages, READY=1 among them"
ip netns del "$NS"

# Each unit has a runtime directory of its own: systemd re-owns it at every start, and the
# units run as different users.
runtime_dirs=()
for u in "$UNIT" "${up_units[@]}"; do
  d=$(sed -n 's/^RuntimeDirectory=//p' "$u")
  [ -n "$d" ] || fail "$u has no RuntimeDirectory"
  for seen in "${runtime_dirs[@]}"; do [ "$seen" != "$d" ] || fail "RuntimeDirectory=$d is shared"; done
  runtime_dirs+=("$d")
done
ok "runtime directories of their own: ${runtime_dirs[*]}"

# The administrator's profiles and password files, and units enabled with systemctl (the
# links it makes; no service manager runs here).
mkdir -p -m 0700 /etc/v6tunnel/profiles
printf '[tunnel]\nserver=127.0.0.1\nusername=alice\npassword-file=%s.password\n' "$PROF" \
  >/etc/v6tunnel/profiles/$PROF.conf
printf 'wonderland\n' >/etc/v6tunnel/profiles/$PROF.password
chmod 0600 /etc/v6tunnel/profiles/$PROF.conf /etc/v6tunnel/profiles/$PROF.password
WANTS=/etc/systemd/system/multi-user.target.wants
made_wants=0
[ -d $WANTS ] || { mkdir -p $WANTS; made_wants=1; }
ln -sf "$UNIT" $WANTS/v6tunneld.service
[ ${#up_units[@]} -gt 0 ] && ln -sf /usr/lib/systemd/system/v6tunnel-up@.service "$WANTS/v6tunnel-up@$PROF.service"
profiles_intact() {
  [ -f /etc/v6tunnel/profiles/$PROF.conf ] && [ -f /etc/v6tunnel/profiles/$PROF.password ] &&
    [ "$(stat -c %a /etc/v6tunnel/profiles/$PROF.conf)" = 600 ]
}

# Remove keeps the settings; purge takes them; neither touches the other package's files.
apt-get remove -y -qq v6tunneld >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log" >&2; fail "remove v6tunneld"; }
[ ! -e /usr/sbin/v6tunneld ] && [ ! -e $UNIT ] || fail "files left after remove"
[ -f /etc/v6tunnel/plindor.ini ] && [ -f /etc/v6tunnel/access.inf ] || fail "remove took /etc/v6tunnel"
profiles_intact || fail "removing v6tunneld touched /etc/v6tunnel/profiles"
ok "v6tunneld removed; its settings and v6tunnel-up's profiles kept"
# (apt knows no package of a local .deb once it is removed: dpkg purges what is left.)
dpkg --purge v6tunneld >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log" >&2; fail "purge v6tunneld"; }
[ ! -e /etc/v6tunnel/plindor.ini ] && [ ! -e /etc/v6tunnel/access.inf ] || fail "purge left the settings"
profiles_intact || fail "purging v6tunneld took v6tunnel-up's profiles or password files"
[ ! -L $WANTS/v6tunneld.service ] || fail "purge left the enablement link of v6tunneld.service"
if [ ${#up_units[@]} -gt 0 ]; then
  [ -L "$WANTS/v6tunnel-up@$PROF.service" ] || fail "purging v6tunneld took v6tunnel-up@$PROF's link"
  /usr/bin/v6tunnel-up --help >/dev/null || fail "v6tunnel-up after purging v6tunneld"
fi
ok "v6tunneld purged: its settings and link gone; profiles, password files, v6tunnel-up kept"
apt-get remove -y -qq v6tunnel >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log" >&2; fail "remove v6tunnel"; }
[ ! -e /usr/bin/v6tunnel ] || fail "files left after remove"
profiles_intact || fail "removing v6tunnel took the profiles"
dpkg --purge v6tunnel >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log" >&2; fail "purge v6tunnel"; }
[ ! -L "$WANTS/v6tunnel-up@$PROF.service" ] || fail "purge left the enablement link of v6tunnel-up@$PROF"
profiles_intact || fail "purging v6tunnel deleted profiles the administrator wrote"
ok "v6tunnel purged: its links gone; the administrator's profiles kept"
rm -f /etc/v6tunnel/profiles/$PROF.conf /etc/v6tunnel/profiles/$PROF.password
rmdir /etc/v6tunnel/profiles /etc/v6tunnel
[ $made_wants -eq 1 ] && rmdir $WANTS 2>/dev/null
for p in v6tunnel v6tunneld; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed\|config-files' && fail "$p still known to dpkg"
done
ok "purged; nothing left"
echo "package test PASSED"
