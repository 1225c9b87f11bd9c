#!/usr/bin/env bash
# fresh_machine_test.sh [FOLDER]: runs the README's quick start on a new Debian 12 machine. It
# makes a Debian 12 root with mmdebstrap holding only the base build tools of a new machine,
# clones this repository's HEAD into it and runs `make run` (which must end with status 0 and
# leave the screenshot) and then `make test` there, in a chroot with private mount and process
# namespaces: its mounts, network namespaces and processes end with it. The root's tarball is
# kept in FOLDER (default build-fresh/) and reused; each run unpacks a new root and removes it.
# Needs root. Packages come from this machine's apt sources.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-$SRC/build-fresh}
BASE_TOOLS=g++,cmake,make,libgtest-dev,libgmock-dev,libbenchmark-dev,clang,valgrind,git
SOURCES=/etc/apt/sources.list.d/debian.sources
[ -f "$SOURCES" ] || SOURCES=/etc/apt/sources.list

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh_machine_test.sh: skipped: needs root (mmdebstrap, chroot, namespaces)"
  exit 77
fi
"$SRC/scripts/deps.sh" fresh
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
TARBALL="$OUT/debian12-$(echo "$BASE_TOOLS" | md5sum | cut -c1-8).tar"
if [ -n "$(git -C "$SRC" status --porcelain --untracked-files=no)" ]; then
  echo "fresh_machine_test.sh: note: uncommitted changes are not tested (HEAD is cloned)"
fi

started=$(date +%s)
if [ ! -s "$TARBALL" ]; then
  mmdebstrap --quiet --format=tar --variant=apt --include="$BASE_TOOLS" bookworm "$TARBALL.part" "$SOURCES"
  mv "$TARBALL.part" "$TARBALL"
fi
echo "fresh_machine_test.sh: root tarball ready after $(($(date +%s) - started)) s: $TARBALL"

ROOT=$(mktemp -d "$OUT/root.XXXXXX")
cleanup() {
  # The mounts live in the chroot's own mount namespace; never remove across one all the same.
  if findmnt -rn -o TARGET | grep -q "^$ROOT"; then
    echo "fresh_machine_test.sh: mounts left under $ROOT; not removed" >&2
    return
  fi
  rm -rf --one-file-system "$ROOT"
}
trap cleanup EXIT
tar -xf "$TARBALL" -C "$ROOT"
git clone -q "$SRC" "$ROOT/root/v6tunnel"
cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
# No package's service starts inside the chroot: it would run beside this machine's own (the
# tests start what they need themselves).
printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
chmod +x "$ROOT/usr/sbin/policy-rc.d"
host=$(hostname)
cat >"$ROOT/etc/hosts" <<EOF
127.0.0.1	localhost
127.0.1.1	$host

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
EOF

# The README's two commands, as a new user types them (no display: make run takes the
# screenshot path), each timed.
cat >"$ROOT/root/quick_start.sh" <<'EOF'
#!/bin/bash
set -eu
cd /root/v6tunnel
t0=$(date +%s)
make run
[ -s build/v6tunnel-window.png ] || { echo "make run left no screenshot" >&2; exit 1; }
t1=$(date +%s)
echo "fresh root: make run: status 0 in $((t1 - t0)) s, screenshot build/v6tunnel-window.png"
make test
echo "fresh root: make test: passed in $(($(date +%s) - t1)) s"
EOF
chmod +x "$ROOT/root/quick_start.sh"

# Inside new mount and pid namespaces: the root itself, /proc, /sys, /dev and /run for the chroot. Everything
# mounted, every network namespace made (under its /run) and every process left goes with it.
export ROOT
unshare --mount --propagation private --pid --fork bash -euc '
  mount --bind "$ROOT" "$ROOT"  # / of the chroot is a mount, as ip netns exec needs
  mount -t proc proc "$ROOT/proc"
  mount -t sysfs sysfs "$ROOT/sys"
  mount --rbind /dev "$ROOT/dev"
  mount --make-rslave "$ROOT/dev"
  mount -t tmpfs -o mode=0755 tmpfs "$ROOT/run"
  mount -t tmpfs -o mode=1777 tmpfs "$ROOT/tmp"
  exec chroot "$ROOT" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin /root/quick_start.sh
' </dev/null
echo "fresh_machine_test.sh: passed in $(($(date +%s) - started)) s"
