// The kernel fast path of one tunnel end, two TC programs joined by a configuration map:
//   tunnel_out  (egress of the TUN device): wraps each IPv6 packet in the outer IPv4 header
//               (protocol 41, or UDP with the session's token) and sends it to the far end;
//   tunnel_in   (ingress of the outer device): unwraps what comes from exactly the far end
//               (address, and port and token for UDP) and hands the inner packet to the TUN
//               device as if received there. UDP datagrams glued together by the link's GRO
//               (for the user-space path's socket, which asks for it) cannot be unwrapped whole:
//               they, and for a while the single TCP segments with data after them, go to
//               user space, which merges the segments; pings and the rest stay here.
//               Where the outer device cannot cut UDP super-packets itself, tunnel_out leaves
//               TCP data to user space, whose checksummed datagrams the far end's link glues.
// Anything else is passed on unchanged, to the next program attached to the device and then to
// the user-space path.
// libbpf's headers need the kernel's types first.
// clang-format off
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/in.h>
#include <linux/pkt_cls.h>

#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>
// clang-format on

#include "outer.h"
#include "tunnel_maps.h"

_Static_assert(TUNNEL_TOKEN_LEN == OUTER_TOKEN_LEN, "one token length");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct tunnel_config);
} config SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, TUNNEL_STAT_COUNT);
  __type(key, __u32);
  __type(value, __u64);
} stats SEC(".maps");

// UDP: when TCP data last went to user space to be merged, and when the link last delivered a
// super-packet whole (ns, 0: never).
enum { MERGED_AT, WHOLE_AT, MERGING_SLOTS };
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, MERGING_SLOTS);
  __type(key, __u32);
  __type(value, __u64);
} merging SEC(".maps");

// How long each of the two lasts.
#define MERGING_NS 1000000000ULL

static __always_inline void count(__u32 which, __u64 n) {
  __u64* v = bpf_map_lookup_elem(&stats, &which);
  if (v) *v += n;
}

SEC("tc")
int tunnel_out(struct __sk_buff* skb) {
  __u32 zero = 0;
  struct tunnel_config* cfg = bpf_map_lookup_elem(&config, &zero);
  if (!cfg || !cfg->active || skb->protocol != bpf_htons(ETH_P_IPV6)) return PASS_ON;
  __u8 ip6[8];
  if (bpf_skb_load_bytes(skb, 0, ip6, sizeof ip6) || (ip6[0] >> 4) != 6) return PASS_ON;
  __u32 overhead = cfg->udp ? UDP_OVERHEAD : IP4_LEN;
  __u64 packets = wire_packets(skb);  // before the room changes, which clears the count

  // Too big for the outer device or the path MTU learnt from the network: user space answers
  // with Packet Too Big.
  __u32 inner = inner_length(skb, ip6[6]);
  if (!inner) return PASS_ON;
  __u32 mtu = 1;  // only the device's MTU is wanted back
  if (bpf_check_mtu(skb, cfg->outer_ifindex, &mtu, 0, 0) < 0) {
    count(TUNNEL_STAT_OUT_ERRORS, packets);
    return TC_ACT_SHOT;
  }
  if (cfg->path_mtu && cfg->path_mtu < mtu) mtu = cfg->path_mtu;
  if (inner + overhead > mtu) {
    count(TUNNEL_STAT_OUT_TO_USER, 1);
    return PASS_ON;
  }
  // Where the outer device cannot cut UDP super-packets itself, the kernel would cut ours in
  // software into datagrams without checksums, which the far end's link never glues: TCP data
  // goes to user space, which sends checksummed datagrams that it can glue.
  if (cfg->tcp_data_to_user && tcp_data(skb, ip6[6], skb->len, 0)) {
    count(TUNNEL_STAT_OUT_TO_SEGMENT, packets);
    return PASS_ON;
  }

  struct outer_ends ends = {cfg->udp,        cfg->local_v4,    cfg->remote_v4,
                            cfg->local_port, cfg->remote_port, cfg->token};
  __u32 total = wrap(skb, ip6, &ends);
  if (!total) {
    count(TUNNEL_STAT_OUT_ERRORS, packets);
    return TC_ACT_SHOT;
  }
  count(TUNNEL_STAT_OUT_PACKETS, packets);
  count(TUNNEL_STAT_OUT_BYTES, total - overhead);
  return bpf_redirect_neigh(cfg->outer_ifindex, 0, 0, 0);
}

// An inner source no honest far end sends: multicast, unspecified, loopback, IPv4-compatible
// or -mapped, or our own address.
static __always_inline int implausible_source(const __u8* s, const struct tunnel_config* cfg) {
  if (s[0] == 0xff) return 1;
  __u32 w0, w1, w2, w3;
  __builtin_memcpy(&w0, s, 4);
  __builtin_memcpy(&w1, s + 4, 4);
  __builtin_memcpy(&w2, s + 8, 4);
  __builtin_memcpy(&w3, s + 12, 4);
  if (!w0 && !w1 && !s[8] && !s[9]) {
    if ((!s[10] && !s[11]) || (s[10] == 0xff && s[11] == 0xff)) return 1;
  }
  __u32 o0, o1, o2, o3;
  __builtin_memcpy(&o0, cfg->own_v6, 4);
  __builtin_memcpy(&o1, cfg->own_v6 + 4, 4);
  __builtin_memcpy(&o2, cfg->own_v6 + 8, 4);
  __builtin_memcpy(&o3, cfg->own_v6 + 12, 4);
  if (!(o0 | o1 | o2 | o3)) return 0;
  return w0 == o0 && w1 == o1 && w2 == o2 && w3 == o3;
}

// From the unspecified address to ff02::/16.
static __always_inline int link_chatter(const __u8* ip6) {
  __u64 s0, s1;
  __builtin_memcpy(&s0, ip6 + 8, 8);
  __builtin_memcpy(&s1, ip6 + 16, 8);
  return !(s0 | s1) && ip6[24] == 0xff && (ip6[25] & 0x0f) == 0x02;
}

static __always_inline void stamp(__u32 which, __u64 now) {
  __u64* at = bpf_map_lookup_elem(&merging, &which);
  // Written only now and then: the entries are shared by every CPU.
  if (at && now - *at > MERGING_NS / 16) *at = now;
}

static __always_inline int recent(__u32 which, __u64 now) {
  __u64* at = bpf_map_lookup_elem(&merging, &which);
  return at && *at && now - *at < MERGING_NS;
}

// UDP: whether this datagram goes to user space, which merges TCP segments into super-packets
// before the TUN device. Datagrams glued by the link's GRO must (they cannot be unwrapped whole
// here); for a while after glued TCP data so does every single TCP segment with data, so that
// none overtakes those queued in user space. Where the link delivers super-packets whole (a
// veth), its TCP stays here. (The link glues only checksummed datagrams, as user-space senders
// send them; a kernel-path sender's arrive one by one and are unwrapped here.)
static __always_inline int to_merge(struct __sk_buff* skb, const __u8* ip6, __u32 inner,
                                    __u32 overhead, int glued) {
  __u64 now = bpf_ktime_get_ns();
  if (skb->gso_size && !glued) {
    stamp(WHOLE_AT, now);
    return 0;
  }
  int data = tcp_data(skb, ip6[6], inner, ETH_LEN + overhead);
  if (!glued && (!data || !recent(MERGED_AT, now) || recent(WHOLE_AT, now))) return 0;
  if (data) stamp(MERGED_AT, now);
  count(TUNNEL_STAT_IN_TO_USER, wire_packets(skb));
  return 1;
}

SEC("tc")
int tunnel_in(struct __sk_buff* skb) {
  __u32 zero = 0;
  struct tunnel_config* cfg = bpf_map_lookup_elem(&config, &zero);
  if (!cfg || !cfg->active || skb->protocol != bpf_htons(ETH_P_IP)) return PASS_ON;
  struct outer_hdr h;
  if (bpf_skb_load_bytes(skb, ETH_LEN, &h, IP4_LEN)) return PASS_ON;
  // Exactly the far end to our address, no options, no fragment.
  if (h.ver_ihl != 0x45 || h.saddr != cfg->remote_v4 || h.daddr != cfg->local_v4 ||
      (h.frag_off & bpf_htons(IP_MF_OFFSET)))
    return PASS_ON;
  __u32 total = bpf_ntohs(h.tot_len);
  if (total + ETH_LEN != skb->len) return PASS_ON;
  __u32 overhead;
  if (cfg->udp) {
    if (h.protocol != IPPROTO_UDP) return PASS_ON;
    overhead = UDP_OVERHEAD;
    // Keep-alives (the token alone), other ports and other tokens are user space's.
    if (total <= overhead ||
        bpf_skb_load_bytes(skb, ETH_LEN + IP4_LEN, &h.sport, UDP_LEN + TUNNEL_TOKEN_LEN))
      return PASS_ON;
    if (h.sport != cfg->remote_port || h.dport != cfg->local_port ||
        bpf_ntohs(h.ulen) != total - IP4_LEN)
      return PASS_ON;
    __u64 got, want;
    __builtin_memcpy(&got, h.token, 8);
    __builtin_memcpy(&want, cfg->token, 8);
    if (got != want) return PASS_ON;
  } else {
    if (h.protocol != IPPROTO_IPV6) return PASS_ON;
    overhead = IP4_LEN;
  }
  __u8 ip6[IP6_LEN];
  if (total < overhead + IP6_LEN || bpf_skb_load_bytes(skb, ETH_LEN + overhead, ip6, IP6_LEN))
    return PASS_ON;
  if ((ip6[0] >> 4) != 6) return PASS_ON;
  __u32 inner = ((__u32)ip6[4] << 8 | ip6[5]) + IP6_LEN;
  if (cfg->udp) {
    int glued = inner + overhead < total && skb->gso_size == inner + TUNNEL_TOKEN_LEN;
    if (to_merge(skb, ip6, inner, overhead, glued)) return PASS_ON;
  }
  if (inner + overhead != total) return PASS_ON;
  if (implausible_source(ip6 + 8, cfg)) {
    // The far end's device reporting its groups before it has a link-local address: user
    // space drops it without blame.
    if (link_chatter(ip6)) return PASS_ON;
    count(TUNNEL_STAT_IN_DROPPED, wire_packets(skb));
    return TC_ACT_SHOT;
  }
  // What the stack would drop is its to decide.
  h.ucheck = 0;
  if (cfg->udp && bpf_skb_load_bytes(skb, ETH_LEN + IP4_LEN + 6, &h.ucheck, 2)) return PASS_ON;
  if (stack_would_drop(skb, &h, total)) return PASS_ON;
  __u64 packets = wire_packets(skb);
  if (unwrap(skb, overhead)) {
    count(TUNNEL_STAT_IN_ERRORS, packets);
    return TC_ACT_SHOT;
  }
  count(TUNNEL_STAT_IN_PACKETS, packets);
  count(TUNNEL_STAT_IN_BYTES, total - overhead);
  return bpf_redirect(cfg->tun_ifindex, BPF_F_INGRESS);
}

char LICENSE[] SEC("license") = "GPL";
