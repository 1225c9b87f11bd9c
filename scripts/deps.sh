#!/usr/bin/env bash
# Installs the Debian packages a purpose needs, when missing:
#   run      building and running the client window (make run)
#   package  building and checking the Debian packages (make package)
#   test     everything: the programs, the test suites, benchmarks and fuzz harnesses (default)
#   fresh    making a new Debian 12 root for scripts/fresh_machine_test.sh
# It installs packages and nothing else: it never starts, stops or reconfigures a service (the
# tests start their own FreeRADIUS on a port of their own and leave the system's alone).
set -euo pipefail
RUN=(
  cmake g++ make pkg-config qt6-base-dev libgl-dev xvfb xauth x11-utils fonts-dejavu-core
  clang libbpf-dev libssl-dev
)
FRESH=(mmdebstrap)
PACKAGE=(libsystemd-dev dpkg-dev file adduser libcap2-bin systemd)
TEST=(
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl
  freeradius freeradius-utils
  iproute2 iputils-ping iperf3 procps xdotool openbox libxcb1-dev nftables conntrack ethtool python3
  clang libclang-rt-14-dev
)
case "${1:-test}" in
  run) PACKAGES=("${RUN[@]}") ;;
  package) PACKAGES=("${RUN[@]}" "${PACKAGE[@]}") ;;
  test) PACKAGES=("${RUN[@]}" "${PACKAGE[@]}" "${TEST[@]}") ;;
  fresh) PACKAGES=("${FRESH[@]}") ;;
  *) echo "usage: $0 [run|package|test|fresh]" >&2; exit 2 ;;
esac
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run as root:  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y --no-install-recommends "${missing[@]}"
