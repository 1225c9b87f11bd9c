#!/usr/bin/env bash
# iperf3 TCP through the Linux stack's tunnels (6in4 and IPv6 in UDP, each on the user-space
# path and on the kernel path; native, the kernel rows and user-space UDP again with the veth's
# segmentation offloads off, so that super-packets and super-datagrams are cut in software
# before the link, as a real link needs) beside native IPv6 over the same veth pair, with GRO on
# both veths throughout (as a real NIC has it), then 200 pings along each path (native and
# through each tunnel), in
# two network namespaces made (and removed) here: RUNS runs of DURATION seconds each,
# alternating, and the medians. Then, with the tunnel down, the ceiling of protocol-41 raw
# sockets alone on the same veth (raw41_floor_bench): full tunnel-MTU packets, no TUN device,
# no TCP, counted as the TCP payload they could carry. (With segmentation before the link the
# kernel UDP path sends its TCP data through user space, as the ends' last lines count.) Last,
# the LAN rows: a third namespace behind b reaches a, routed natively and through b's 6in4
# tunnels (router mode's data path). As root.
# Usage: bench/tunnel_iperf.sh [build-dir]
set -euo pipefail
BUILD=${1:-build}
DURATION=${DURATION:-10}
RUNS=${RUNS:-3}
HELPER=$BUILD/bench/tunnel_end_bench
FLOOR=$BUILD/bench/raw41_floor_bench
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces, TUN devices)" >&2; exit 1; }
for tool in ip iperf3 python3 ethtool; do
  command -v $tool >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
for tool in "$HELPER" "$FLOOR"; do
  [ -x "$tool" ] || { echo "build $tool first (cmake --build $BUILD --target $(basename "$tool"))" >&2; exit 1; }
done

A=v6bench$$a
B=v6bench$$b
L=v6bench$$l  # a LAN host behind b, which routes for it (router mode)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del $A 2>/dev/null || true
  ip netns del $B 2>/dev/null || true
  ip netns del $L 2>/dev/null || true
}
trap cleanup EXIT
ip netns add $A
ip netns add $B
ip netns exec $A ip link add va type veth peer name vb netns $B
ip -n $A link set lo up
ip -n $B link set lo up
ip -n $A addr add 192.0.2.1/24 dev va
ip -n $B addr add 192.0.2.2/24 dev vb
# The kernel path's tunnels run between addresses of their own: their programs take only
# their far end's packets.
ip -n $A addr add 192.0.2.11/24 dev va
ip -n $B addr add 192.0.2.12/24 dev vb
ip -n $A addr add 192.0.2.21/24 dev va
ip -n $B addr add 192.0.2.22/24 dev vb
ip -n $A addr add fd00:1::1/64 dev va nodad
ip -n $B addr add fd00:1::2/64 dev vb nodad
ip -n $A link set va up
ip -n $B link set vb up
# GRO on both ends for every row: a real NIC merges what it receives (a veth does only when
# asked, through NAPI).
ip netns exec $A ethtool -K va gro on >/dev/null
ip netns exec $B ethtool -K vb gro on >/dev/null
# The end brought up first gets its queue only when the kernel's link watcher sees the carrier,
# which may take seconds while other namespaces come and go; until then it silently drops
# everything it sends, ARP answers too, and tunnel ends started meanwhile carry nothing.
carries() {
  ip netns exec $A ping -n -q -c 1 -W 1 192.0.2.2 >/dev/null 2>&1 &&
    ip netns exec $B ping -n -q -c 1 -W 1 192.0.2.1 >/dev/null 2>&1
}
for i in $(seq 10); do
  carries && break
  [ "$i" -lt 10 ] || { echo "the veth pair does not carry" >&2; exit 1; }
done

start_end() {  # namespace (with a suffix: which end's output), then the helper's arguments
  local ns=${1%%[uk]*} out=/tmp/$1.end
  shift
  ip netns exec "$ns" env DATAPATH="${DATAPATH:-user}" "$HELPER" "$@" >"$out" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 50); do grep -q '^up' "$out" && return 0; sleep 0.1; done
  cat "$out" >&2
  return 1
}
start_end $A 192.0.2.1 192.0.2.2 2001:db8:1::2 2001:db8:1::1
start_end $B 192.0.2.2 192.0.2.1 2001:db8:1::1 2001:db8:1::2
# The UDP transport between ports 20201 (a) and 20200 (b), beside it.
start_end ${A}u 192.0.2.1 192.0.2.2 2001:db8:2::2 2001:db8:2::1 udp 20201 20200
start_end ${B}u 192.0.2.2 192.0.2.1 2001:db8:2::1 2001:db8:2::2 udp 20200 20201
# The kernel path, both transports.
DATAPATH=kernel start_end ${A}k 192.0.2.11 192.0.2.12 2001:db8:3::2 2001:db8:3::1
DATAPATH=kernel start_end ${B}k 192.0.2.12 192.0.2.11 2001:db8:3::1 2001:db8:3::2
DATAPATH=kernel start_end ${A}ku 192.0.2.21 192.0.2.22 2001:db8:4::2 2001:db8:4::1 udp 20211 20210
DATAPATH=kernel start_end ${B}ku 192.0.2.22 192.0.2.21 2001:db8:4::1 2001:db8:4::2 udp 20210 20211
ip netns exec $B iperf3 -s >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5
for target in 2001:db8:1::1 2001:db8:2::1 2001:db8:3::1 2001:db8:4::1; do
  ip netns exec $A ping -6 -c 2 -i 0.2 -W 2 $target >/dev/null || { echo "tunnel to $target does not carry" >&2; exit 1; }
done

# One run: "<bits/s> <retransmits>" of iperf3 from a to the target.
run() {
  ip netns exec $A iperf3 -c "$1" -t "$DURATION" -J |
    python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]; print(int(e["sum_received"]["bits_per_second"]), e["sum_sent"].get("retransmits", 0))'
}
# The veth's segmentation offloads: on, TCP super-packets, tunnel super-packets and UDP
# super-datagrams cross the link whole; off, the kernel cuts them before the link.
SEGMENTATION="tso tx-ipxip4-segmentation tx-udp_tnl-segmentation tx-udp-segmentation"
link_offload() {
  local ns f args=()
  for f in $SEGMENTATION; do args+=("$f" "$1"); done
  for ns in $A $B; do
    ip netns exec $ns ethtool -K "$([ $ns = $A ] && echo va || echo vb)" "${args[@]}" >/dev/null 2>&1 || true
  done
}
native=() tunnel=() udp=() ktunnel=() kudp=() nativesw=() ktunnelsw=() kudpsw=() udpsw=()
nretr=() tretr=() uretr=() ktretr=() kuretr=() nswretr=() ktswretr=() kuswretr=() uswretr=()
for i in $(seq "$RUNS"); do
  read -r bps retr < <(run fd00:1::2); native+=("$bps"); nretr+=("$retr")
  read -r bps retr < <(run 2001:db8:1::1); tunnel+=("$bps"); tretr+=("$retr")
  read -r bps retr < <(run 2001:db8:2::1); udp+=("$bps"); uretr+=("$retr")
  read -r bps retr < <(run 2001:db8:3::1); ktunnel+=("$bps"); ktretr+=("$retr")
  read -r bps retr < <(run 2001:db8:4::1); kudp+=("$bps"); kuretr+=("$retr")
  link_offload off
  read -r bps retr < <(run fd00:1::2); nativesw+=("$bps"); nswretr+=("$retr")
  read -r bps retr < <(run 2001:db8:3::1); ktunnelsw+=("$bps"); ktswretr+=("$retr")
  read -r bps retr < <(run 2001:db8:4::1); kudpsw+=("$bps"); kuswretr+=("$retr")
  read -r bps retr < <(run 2001:db8:2::1); udpsw+=("$bps"); uswretr+=("$retr")
  link_offload on
done

# Round trips: 200 pings along each path, median and 99th percentile in ms.
rtt() {
  ip netns exec $A ping -6 -n -c 200 -i 0.01 -W 2 "$1" |
    awk -F'time=' '/time=/ {split($2, t, " "); print t[1]}' | sort -n |
    awk '{v[NR]=$1} END {if (NR == 0) {print "- -"; exit} i=int(NR*0.99+0.999); if (i>NR) i=NR; printf "%.3f %.3f %d\n", v[int((NR+1)/2)], v[i], NR}'
}
read -r pnmed pnp99 pnn < <(rtt fd00:1::2)
read -r p6med p6p99 p6n < <(rtt 2001:db8:1::1)
read -r pumed pup99 pun < <(rtt 2001:db8:2::1)
read -r pk6med pk6p99 pk6n < <(rtt 2001:db8:3::1)
read -r pkumed pkup99 pkun < <(rtt 2001:db8:4::1)

# The LAN row: a host behind b reaches a, natively routed by b (fd00:5::/64) and through b's
# tunnels as a routed prefix would (2001:db8:30::/64 by the kernel 6in4 tunnel, 2001:db8:31::/64
# by the user-space one); a routes each prefix back the way it came.
ip netns add $L
ip -n $B link add vl type veth peer name vh netns $L
ip -n $L link set lo up
ip netns exec $B sysctl -qw net.ipv6.conf.all.forwarding=1
ip -n $B addr add fd00:5::1/64 dev vl nodad
ip -n $B addr add 2001:db8:30::1/64 dev vl nodad
ip -n $B addr add 2001:db8:31::1/64 dev vl nodad
ip -n $L addr add fd00:5::2/64 dev vh nodad
ip -n $L addr add 2001:db8:30::2/64 dev vh nodad
ip -n $L addr add 2001:db8:31::2/64 dev vh nodad
ip -n $B link set vl up
ip -n $L link set vh up
ip netns exec $B ethtool -K vl gro on >/dev/null
ip netns exec $L ethtool -K vh gro on >/dev/null
ip -n $L -6 route add fd00:1::/64 via fd00:5::1
ip -n $L -6 route add 2001:db8:3::/64 via 2001:db8:30::1 src 2001:db8:30::2
ip -n $L -6 route add 2001:db8:1::/64 via 2001:db8:31::1 src 2001:db8:31::2
ip -n $A -6 route add fd00:5::/64 via fd00:1::2
tun_of() {  # namespace, address: the tunnel device that holds it
  ip -n "$1" -o -6 addr show to "$2/128" | awk '{print $2; exit}'
}
ip -n $A -6 route add 2001:db8:30::/64 dev "$(tun_of $A 2001:db8:3::2)"
ip -n $A -6 route add 2001:db8:31::/64 dev "$(tun_of $A 2001:db8:1::2)"
ip netns exec $A iperf3 -s >/dev/null 2>&1 &
PIDS+=($!)
sleep 0.5
for target in fd00:1::1 2001:db8:3::2 2001:db8:1::2; do
  for _ in $(seq 10); do
    ip netns exec $L ping -6 -c 1 -W 1 $target >/dev/null 2>&1 && continue 2
  done
  echo "the LAN host does not reach $target" >&2
  exit 1
done
lan_run() {
  ip netns exec $L iperf3 -c "$1" -t "$DURATION" -J |
    python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]; print(int(e["sum_received"]["bits_per_second"]), e["sum_sent"].get("retransmits", 0))'
}
lnative=() lkernel=() luser=() lnretr=() lkretr=() luretr=()
for i in $(seq "$RUNS"); do
  read -r bps retr < <(lan_run fd00:1::1); lnative+=("$bps"); lnretr+=("$retr")
  read -r bps retr < <(lan_run 2001:db8:3::2); lkernel+=("$bps"); lkretr+=("$retr")
  read -r bps retr < <(lan_run 2001:db8:1::2); luser+=("$bps"); luretr+=("$retr")
done

kill -TERM "${PIDS[@]:0:8}" 2>/dev/null || true
wait "${PIDS[@]:0:8}" 2>/dev/null || true
ends=""
for e in $A $B ${A}u ${B}u ${A}k ${B}k ${A}ku ${B}ku; do
  ends+="end ${e#v6bench$$}: $(tail -1 /tmp/$e.end)"$'\n'
  rm -f /tmp/$e.end
done

# The ceiling: a 1476-byte IPv6 packet carries 1404 bytes of TCP payload (40 bytes of IPv6
# header, 20 of TCP header, 12 of timestamps).
floor=()
for i in $(seq "$RUNS"); do
  ip netns exec $B "$FLOOR" recv 192.0.2.2 192.0.2.1 $((DURATION + 3)) >/tmp/$B.floor &
  receiver=$!
  sleep 0.3
  ip netns exec $A "$FLOOR" send 192.0.2.1 192.0.2.2 "$DURATION"
  wait $receiver
  read -r _ packets secs </tmp/$B.floor
  floor+=("$(awk -v p="$packets" -v s="$secs" 'BEGIN {printf "%.0f", (s > 0 ? p * 1404 * 8 / s : 0)}')")
done
rm -f /tmp/$B.floor

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
gbit() { awk -v b="$1" 'BEGIN {printf "%.2f", b / 1e9}'; }
row() {  # name, ping median and p99 (ms, "-" for none), then runs
  local name=$1 pmed=$2 pp99=$3; shift 3
  local cells="" r
  for r in "$@"; do cells+=" $(gbit "$r") |"; done
  echo "| $name |$cells $(gbit "$(median "$@")") | $pmed | $pp99 |"
}
nm=$(median "${native[@]}")
tm=$(median "${tunnel[@]}")
um=$(median "${udp[@]}")
km=$(median "${ktunnel[@]}")
kum=$(median "${kudp[@]}")
ksm=$(median "${ktunnelsw[@]}")
kusm=$(median "${kudpsw[@]}")
nsm=$(median "${nativesw[@]}")
usm=$(median "${udpsw[@]}")
fm=$(median "${floor[@]}")
header="| path |"; for i in $(seq "$RUNS"); do header+=" run $i |"; done
echo
echo "iperf3 TCP, $RUNS x ${DURATION} s, Gbit/s (receiver); 200 pings at 0.01 s, ms"
echo "link: GRO on both veths in every row; segmentation offloads ($SEGMENTATION)"
echo "on in every row but those marked \"segmentation before the link\", where all are off"
echo "$header median | ping median | ping p99 |"
echo "|---|$(for i in $(seq "$RUNS"); do printf -- '---|'; done)---|---|---|"
row "native IPv6 over veth" "$pnmed" "$pnp99" "${native[@]}"
row "6in4 tunnel (LinuxStack)" "$p6med" "$p6p99" "${tunnel[@]}"
row "IPv6 in UDP tunnel (LinuxStack)" "$pumed" "$pup99" "${udp[@]}"
row "6in4 tunnel, kernel path" "$pk6med" "$pk6p99" "${ktunnel[@]}"
row "IPv6 in UDP tunnel, kernel path" "$pkumed" "$pkup99" "${kudp[@]}"
row "native IPv6, segmentation before the link" - - "${nativesw[@]}"
row "6in4, kernel path, segmentation before the link" - - "${ktunnelsw[@]}"
row "IPv6 in UDP, kernel path, segmentation before the link" - - "${kudpsw[@]}"
row "IPv6 in UDP (LinuxStack), segmentation before the link" - - "${udpsw[@]}"
row "raw protocol-41 sockets alone (ceiling)" - - "${floor[@]}"
row "LAN host to a, native routing through b" - - "${lnative[@]}"
row "LAN host to a, 6in4 kernel path from b" - - "${lkernel[@]}"
row "LAN host to a, 6in4 (LinuxStack) from b" - - "${luser[@]}"
echo
echo "retransmits per run: native ${nretr[*]}; 6in4 ${tretr[*]}; udp ${uretr[*]}; kernel 6in4 ${ktretr[*]}; kernel udp ${kuretr[*]}"
echo "segmentation before the link: native ${nswretr[*]}; kernel 6in4 ${ktswretr[*]}; kernel udp ${kuswretr[*]}; udp ${uswretr[*]}"
awk -v t="$tm" -v u="$um" -v n="$nm" -v f="$fm" 'BEGIN {
  printf "6in4 / native = %.1f%%; ceiling / native = %.1f%%; 6in4 / ceiling = %.1f%%\n",
         100 * t / n, 100 * f / n, 100 * t / f
  printf "udp / native = %.1f%%; udp / 6in4 = %.2fx\n", 100 * u / n, u / t }'
awk -v n="$nm" -v t="$tm" -v u="$um" -v k="$km" -v ku="$kum" -v ks="$ksm" -v kus="$kusm" \
    -v ns="$nsm" -v us="$usm" 'BEGIN {
  printf "kernel 6in4 / native = %.1f%%; kernel udp / native = %.1f%%\n", 100 * k / n, 100 * ku / n
  printf "segmentation before the link, against native with offloads: kernel 6in4 %.1f%% (user 6in4: %.1f%%); kernel udp %.1f%% (user udp: %.1f%%); native %.1f%%\n",
         100 * ks / n, 100 * t / n, 100 * kus / n, 100 * us / n, 100 * ns / n
  printf "segmentation before the link: kernel udp / user udp = %.2f; kernel 6in4 / user 6in4 = %.2f\n",
         kus / us, ks / t }'
# The same ratios from each run's own pair of rows (a few seconds apart), whose median a machine
# whose speed drifts between runs moves less.
ratio() {  # name, then the two rows' runs as "a1 a2 ... / b1 b2 ..."
  local name=$1; shift
  printf '%s\n' "$*" | python3 -c '
import statistics, sys
name = sys.argv[1]
a, b = (list(map(float, part.split())) for part in sys.stdin.read().split("/"))
r = [x / y for x, y in zip(a, b) if y > 0]
print("%s = %.3f (runs: %s)" % (name, statistics.median(r), " ".join("%.2f" % v for v in r)))' "$name"
}
echo "run by run, median:"
ratio "  kernel 6in4 / native" "${ktunnel[*]} / ${native[*]}"
ratio "  kernel udp / native" "${kudp[*]} / ${native[*]}"
ratio "  segmentation before the link: kernel udp / user udp" "${kudpsw[*]} / ${udpsw[*]}"
ratio "  segmentation before the link: kernel 6in4 / user 6in4" "${ktunnelsw[*]} / ${tunnel[*]}"
ratio "  LAN: kernel 6in4 / native routing (goal >= 0.9)" "${lkernel[*]} / ${lnative[*]}"
ratio "  LAN: user 6in4 / native routing" "${luser[*]} / ${lnative[*]}"
echo "LAN retransmits per run: native routing ${lnretr[*]}; kernel 6in4 ${lkretr[*]}; user 6in4 ${luretr[*]}"
echo
echo "ping replies of 200: native $pnn; 6in4 $p6n; udp $pun; kernel 6in4 $pk6n; kernel udp $pkun"
awk -v a="$p6med" -v b="$pumed" -v c="$p6p99" -v d="$pup99" 'BEGIN {
  if (a > 0 && c > 0) printf "ping udp / 6in4: median %.2fx, p99 %.2fx\n", b / a, d / c }'
awk -v n="$pnmed" -v k="$pk6med" -v u="$pkumed" 'BEGIN {
  printf "ping median over native: kernel 6in4 +%.3f ms, kernel udp +%.3f ms\n", k - n, u - n }'
echo "$ends"
