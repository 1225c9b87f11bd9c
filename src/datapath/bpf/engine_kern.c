// The server engine's kernel fast path: one pair of TC programs for every session.
//   engine_out (egress of the engine's TUN device): finds the session of the inner destination
//              (its prefixes, longest first), wraps the packet for it (protocol 41, or UDP with
//              its token) and sends it out of the outer device to the client;
//   engine_in  (ingress of each outer device): protocol 41 from a 6in4 session's sender, or UDP
//              to the hub's port with a session's token from its current endpoint, whose inner
//              source is the session's: unwrapped and handed to the TUN device.
// Anything else passes on unchanged to the user-space engine: no session or several behind one
// sender, packets to the server's own ends, too big for the session, fragments, keep-alives,
// ICMP, endpoints not yet learnt, inner sources that are not the session's, protocol 41 for a
// session over UDP, and what the host's stack would drop (frames for another host, bad
// checksums).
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

#include "engine_maps.h"
#include "outer.h"

_Static_assert(ENGINE_TOKEN_LEN == OUTER_TOKEN_LEN, "one token length");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct engine_config);
} config SEC(".maps");

// Sized by user space before loading: one slot per session.
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct engine_session);
} sessions SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct engine_counts);
} counts SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct engine_prefix);
  __type(value, __u32);
} prefixes SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, struct engine_sender);
  __type(value, __u32);
} senders SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, __u64);
  __type(value, __u32);
} tokens SEC(".maps");

// The path MTU the kernel learnt toward a far end (its IPv4 address), kept in step by user space.
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 1);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __type(key, __u32);
  __type(value, __u32);
} path_mtus SEC(".maps");

static __always_inline struct engine_counts* counts_of(__u32 slot) {
  return bpf_map_lookup_elem(&counts, &slot);
}

static __always_inline __u64 mask_half(__u64 be, __s32 bits) {
  if (bits >= 64) return be;
  if (bits <= 0) return 0;
  return bpf_cpu_to_be64(bpf_be64_to_cpu(be) & (~0ULL << (64 - bits)));
}

// The session of the longest prefix holding addr among the lengths the table holds; -1: none.
static __always_inline __s64 session_of(const struct engine_config* cfg, const __u8* addr) {
  __u64 hi, lo;
  __builtin_memcpy(&hi, addr, 8);
  __builtin_memcpy(&lo, addr + 8, 8);
#pragma unroll
  for (int i = 0; i < ENGINE_MAX_LENGTHS; ++i) {
    if (i >= cfg->lengths) break;
    __u32 len = cfg->length[i];
    if (len > 128) break;
    struct engine_prefix key = {.len = len};
    __u64 h = mask_half(hi, (__s32)len), l = mask_half(lo, (__s32)len - 64);
    __builtin_memcpy(key.addr, &h, 8);
    __builtin_memcpy(key.addr + 8, &l, 8);
    __u32* slot = bpf_map_lookup_elem(&prefixes, &key);
    if (slot) return *slot;
  }
  return -1;
}

static __always_inline int same_v6(const __u8* a, const __u8* b) {
  __u64 a0, a1, b0, b1;
  __builtin_memcpy(&a0, a, 8);
  __builtin_memcpy(&a1, a + 8, 8);
  __builtin_memcpy(&b0, b, 8);
  __builtin_memcpy(&b1, b + 8, 8);
  return a0 == b0 && a1 == b1;
}

SEC("tc")
int engine_out(struct __sk_buff* skb) {
  __u32 zero = 0;
  struct engine_config* cfg = bpf_map_lookup_elem(&config, &zero);
  if (!cfg || skb->protocol != bpf_htons(ETH_P_IPV6)) return PASS_ON;
  __u8 ip6[IP6_LEN];
  if (bpf_skb_load_bytes(skb, 0, ip6, IP6_LEN) || (ip6[0] >> 4) != 6) return PASS_ON;
  __s64 found = session_of(cfg, ip6 + 24);
  if (found < 0) return PASS_ON;
  __u32 slot = (__u32)found;
  struct engine_session* s = bpf_map_lookup_elem(&sessions, &slot);
  if (!s || !s->active || same_v6(ip6 + 24, s->own_v6)) return PASS_ON;
  struct engine_counts* c = counts_of(slot);
  if (!c) return PASS_ON;
  __u32 overhead = s->udp ? UDP_OVERHEAD : IP4_LEN;
  __u64 packets = wire_packets(skb);  // before the room changes, which clears the count

  // Too big for the session, the outer device or the path MTU learnt toward the client: user
  // space answers with Packet Too Big (or, below the IPv6 minimum, sends it fragmentable).
  __u32 inner = inner_length(skb, ip6[6]);
  if (!inner || inner > s->mtu) return PASS_ON;
  __u32 mtu = 1;  // only the device's MTU is wanted back
  if (bpf_check_mtu(skb, s->outer_ifindex, &mtu, 0, 0) < 0 || inner + overhead > mtu)
    return PASS_ON;
  __u32* path_mtu = bpf_map_lookup_elem(&path_mtus, &s->remote_v4);
  if (path_mtu && inner + overhead > *path_mtu) return PASS_ON;

  struct outer_ends ends = {s->udp,        s->local_v4,    s->remote_v4,
                            s->local_port, s->remote_port, s->token};
  __u32 total = wrap(skb, ip6, &ends);
  if (!total) {
    c->dropped += packets;
    return TC_ACT_SHOT;
  }
  c->out_packets += packets;
  c->out_bytes += total - overhead;
  return bpf_redirect_neigh(s->outer_ifindex, 0, 0, 0);
}

// How long single TCP segments follow glued ones to user space.
#define MERGING_NS 1000000000ULL

// UDP: datagrams glued by the link (a super-datagram of a user-space sender, or the link's GRO)
// cannot be unwrapped whole here: user space splits them and merges the TCP segments. For a
// while after glued TCP data, the session's single TCP segments with data go there too, so that
// none overtakes those queued in user space.
static __always_inline int to_merge(struct __sk_buff* skb, struct engine_session* s,
                                    const __u8* ip6, __u32 inner, __u32 overhead, __u32 total) {
  int glued = inner + overhead < total;
  int data = tcp_data(skb, ip6[6], inner, ETH_LEN + overhead);
  if (!data) return glued;
  __u64 now = bpf_ktime_get_ns();
  __u64 at = s->merged_at;
  if (!glued) return at && now - at < MERGING_NS;
  // Written only now and then: the slot is shared by every CPU.
  if (now - at > MERGING_NS / 16) s->merged_at = now;
  return 1;
}

SEC("tc")
int engine_in(struct __sk_buff* skb) {
  __u32 zero = 0;
  struct engine_config* cfg = bpf_map_lookup_elem(&config, &zero);
  if (!cfg || skb->protocol != bpf_htons(ETH_P_IP)) return PASS_ON;
  struct outer_hdr h;
  if (bpf_skb_load_bytes(skb, ETH_LEN, &h, IP4_LEN)) return PASS_ON;
  if (h.ver_ihl != 0x45 || (h.frag_off & bpf_htons(IP_MF_OFFSET))) return PASS_ON;
  __u32 total = bpf_ntohs(h.tot_len);
  if (total + ETH_LEN != skb->len) return PASS_ON;

  __u32 slot, overhead;
  struct engine_session* s;
  if (h.protocol == IPPROTO_IPV6) {
    struct engine_sender key = {.remote_v4 = h.saddr, .local_v4 = h.daddr};
    __u32* found = bpf_map_lookup_elem(&senders, &key);
    if (!found) {
      key.local_v4 = 0;
      found = bpf_map_lookup_elem(&senders, &key);
    }
    if (!found || *found == ENGINE_SHARED_SENDER) return PASS_ON;
    slot = *found;
    s = bpf_map_lookup_elem(&sessions, &slot);
    // A session over UDP takes no 6in4: user space drops and counts it.
    if (!s || !s->active || s->udp) return PASS_ON;
    overhead = IP4_LEN;
  } else if (h.protocol == IPPROTO_UDP) {
    if (!cfg->udp_port || (cfg->udp_v4 && h.daddr != cfg->udp_v4)) return PASS_ON;
    overhead = UDP_OVERHEAD;
    // Keep-alives (the token alone) are user space's.
    if (total <= overhead ||
        bpf_skb_load_bytes(skb, ETH_LEN + IP4_LEN, &h.sport, UDP_LEN + ENGINE_TOKEN_LEN))
      return PASS_ON;
    if (h.dport != cfg->udp_port || bpf_ntohs(h.ulen) != total - IP4_LEN) return PASS_ON;
    __u64 token;
    __builtin_memcpy(&token, h.token, 8);
    __u32* found = bpf_map_lookup_elem(&tokens, &token);
    if (!found) return PASS_ON;
    slot = *found;
    s = bpf_map_lookup_elem(&sessions, &slot);
    // Only from the endpoint user space knows: a new one is learnt there first.
    if (!s || !s->active || !s->udp || s->remote_v4 != h.saddr || s->remote_port != h.sport)
      return PASS_ON;
  } else {
    return PASS_ON;
  }

  __u8 ip6[IP6_LEN];
  if (total < overhead + IP6_LEN || bpf_skb_load_bytes(skb, ETH_LEN + overhead, ip6, IP6_LEN))
    return PASS_ON;
  if ((ip6[0] >> 4) != 6) return PASS_ON;
  __u32 inner = ((__u32)ip6[4] << 8 | ip6[5]) + IP6_LEN;
  if (h.protocol == IPPROTO_UDP && to_merge(skb, s, ip6, inner, overhead, total)) return PASS_ON;
  if (inner + overhead != total) return PASS_ON;
  // The inner source must be the session's; pings to the server's end are answered above.
  if (session_of(cfg, ip6 + 8) != slot || same_v6(ip6 + 8, s->own_v6) ||
      same_v6(ip6 + 24, s->own_v6))
    return PASS_ON;
  struct engine_counts* c = counts_of(slot);
  if (!c) return PASS_ON;
  // What the stack would drop is its to decide.
  h.ucheck = 0;
  if (h.protocol == IPPROTO_UDP && bpf_skb_load_bytes(skb, ETH_LEN + IP4_LEN + 6, &h.ucheck, 2))
    return PASS_ON;
  if (stack_would_drop(skb, &h, total)) return PASS_ON;
  __u64 packets = wire_packets(skb);
  if (unwrap(skb, overhead)) {
    c->dropped += packets;
    return TC_ACT_SHOT;
  }
  c->in_packets += packets;
  c->in_bytes += total - overhead;
  return bpf_redirect(cfg->tun_ifindex, BPF_F_INGRESS);
}

char LICENSE[] SEC("license") = "GPL";
