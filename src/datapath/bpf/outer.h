// What both kernel paths' programs share: the outer IPv4 header (protocol 41, or UDP with the
// session's 8-byte token) written on the way out and taken off on the way in, and small reads
// of the inner IPv6 packet. Included after the kernel's and libbpf's headers.
#ifndef V6TUNNEL_BPF_OUTER_H
#define V6TUNNEL_BPF_OUTER_H

// Newer than the system's headers.
#define ADJ_ROOM_DECAP_L3_IPV6 (1ULL << 8)

// Not ours: the next program of the device's chain, or the stack when none is left.
#define PASS_ON TC_ACT_UNSPEC

#define ETH_LEN 14
#define IP4_LEN 20
#define UDP_LEN 8
#define IP6_LEN 40
#define OUTER_TOKEN_LEN 8
#define UDP_OVERHEAD (IP4_LEN + UDP_LEN + OUTER_TOKEN_LEN)
#define IP_DF 0x4000
#define IP_MF_OFFSET 0x3fff

struct outer_hdr {
  __u8 ver_ihl, tos;
  __u16 tot_len, id, frag_off;
  __u8 ttl, protocol;
  __u16 check;
  __u32 saddr, daddr;
  __u16 sport, dport, ulen, ucheck;
  __u8 token[OUTER_TOKEN_LEN];
};

// Where a wrapped packet goes (network order); udp 0: 6in4, and the rest but the addresses unused.
struct outer_ends {
  __u32 udp;
  __u32 local_v4, remote_v4;
  __u16 local_port, remote_port;
  const __u8* token;
};

static __always_inline __u64 wire_packets(struct __sk_buff* skb) {
  return skb->gso_segs > 1 ? skb->gso_segs : 1;
}

static __always_inline __u16 ip4_checksum(const __u16* h) {
  __u32 sum = 0;
#pragma unroll
  for (int i = 0; i < IP4_LEN / 2; ++i) sum += h[i];
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return (__u16)~sum;
}

static __always_inline __u16 fold(__u64 sum) {
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return (__u16)((sum & 0xffff) + (sum >> 16));
}

// UDP checksums are verified here up to this length, in chunks read onto the stack.
#define CSUM_CHUNK 128
#define CSUM_MAX 9216

// Whether the host's stack would drop this outer packet (its IPv4 header in h, `total` bytes
// long): a frame addressed to another host, a bad IPv4 header checksum, a non-zero UDP
// checksum that does not verify. A checksum the device verified, or one a sender on this host
// leaves to be filled in (it holds the pseudo-header's sum), stands as it is.
static __always_inline int stack_would_drop(struct __sk_buff* skb, const struct outer_hdr* h,
                                            __u32 total) {
  if (skb->pkt_type != PACKET_HOST || ip4_checksum((const __u16*)h) != 0) return 1;
  if (h->protocol != IPPROTO_UDP || h->ucheck == 0) return 0;
  if (bpf_csum_level(skb, BPF_CSUM_LEVEL_QUERY) >= 0) return 0;
  __u32 ulen = total - IP4_LEN;
  __u64 sum = (h->saddr & 0xffff) + (h->saddr >> 16) + (h->daddr & 0xffff) + (h->daddr >> 16) +
              bpf_htons(IPPROTO_UDP) + h->ulen;
  if (fold(sum) == h->ucheck) return 0;
  if (ulen > CSUM_MAX) return 1;
  __u8 buf[CSUM_CHUNK];
  for (__u32 i = 0; i < CSUM_MAX / CSUM_CHUNK; ++i) {
    __u32 off = i * CSUM_CHUNK;
    if (off >= ulen) break;
    __u32 n = ulen - off;
    // A whole chunk, or the last one's words (CSUM_CHUNK is a power of two).
    __u32 whole = n >= CSUM_CHUNK ? CSUM_CHUNK : n & (CSUM_CHUNK - 4);
    if (n > CSUM_CHUNK) n = CSUM_CHUNK;
    if (whole) {
      if (bpf_skb_load_bytes(skb, ETH_LEN + IP4_LEN + off, buf, whole)) return 1;
      __s64 part = bpf_csum_diff(0, 0, (__be32*)buf, whole, 0);
      if (part < 0) return 1;
      sum += (__u32)part;
    }
    __u32 rest = n & 3;
    if (rest) {
      __u32 word = 0;
      if (bpf_skb_load_bytes(skb, ETH_LEN + IP4_LEN + off + whole, &word, rest)) return 1;
      sum += (word & 0xffff) + (word >> 16);
    }
  }
  return fold(sum) != 0xffff;
}

// A TCP segment with data, its IPv6 header at `at` and `inner` bytes long: its data offset
// byte is read.
static __always_inline int tcp_data(struct __sk_buff* skb, __u8 next, __u32 inner, __u32 at) {
  __u8 doff;
  if (next != IPPROTO_TCP || bpf_skb_load_bytes(skb, at + IP6_LEN + 12, &doff, 1)) return 0;
  return inner > IP6_LEN + (doff >> 4) * 4;
}

// The length of one inner packet on the wire (at the head of skb): the packet itself, or for a
// TCP super-packet one segment of it. 0 when it cannot be told (left to user space).
static __always_inline __u32 inner_length(struct __sk_buff* skb, __u8 next) {
  if (!skb->gso_size) return skb->len;
  if (next != IPPROTO_TCP) return 0;
  __u8 doff;
  if (bpf_skb_load_bytes(skb, IP6_LEN + 12, &doff, 1)) return 0;
  return IP6_LEN + (doff >> 4) * 4 + skb->gso_size;
}

// Wraps the IPv6 packet at the head of skb (ip6: its first bytes) for the ends, behind room for
// an Ethernet header (a redirect from a layer-3 device to one with a MAC header needs it): DF,
// TTL 64, the inner traffic class, no UDP checksum (a super-packet's segments would all carry
// one and the same). The outer packet's length, or 0 when it could not be made.
static __always_inline __u32 wrap(struct __sk_buff* skb, const __u8* ip6,
                                  const struct outer_ends* e) {
  __u32 overhead = e->udp ? UDP_OVERHEAD : IP4_LEN;
  __u64 flags = BPF_F_ADJ_ROOM_FIXED_GSO | BPF_F_ADJ_ROOM_ENCAP_L3_IPV4;
  if (e->udp) flags |= BPF_F_ADJ_ROOM_ENCAP_L4_UDP | BPF_F_ADJ_ROOM_ENCAP_L2(OUTER_TOKEN_LEN);
  if (bpf_skb_change_head(skb, ETH_LEN, 0) ||
      bpf_skb_adjust_room(skb, overhead, BPF_ADJ_ROOM_MAC, flags))
    return 0;
  struct outer_hdr h = {};
  __u32 total = skb->len - ETH_LEN;
  h.ver_ihl = 0x45;
  h.tos = (__u8)((ip6[0] & 0x0f) << 4 | ip6[1] >> 4);
  h.tot_len = bpf_htons((__u16)total);
  h.frag_off = bpf_htons(IP_DF);
  h.ttl = 64;
  h.protocol = e->udp ? IPPROTO_UDP : IPPROTO_IPV6;
  h.saddr = e->local_v4;
  h.daddr = e->remote_v4;
  h.check = ip4_checksum((const __u16*)&h);
  if (e->udp) {
    h.sport = e->local_port;
    h.dport = e->remote_port;
    h.ulen = bpf_htons((__u16)(total - IP4_LEN));
    __builtin_memcpy(h.token, e->token, OUTER_TOKEN_LEN);
  }
  if (bpf_skb_store_bytes(skb, ETH_LEN, &h, e->udp ? sizeof h : IP4_LEN, 0)) return 0;
  return total;
}

// Takes the outer headers off, leaving the inner IPv6 packet behind the MAC header. 0 or < 0.
static __always_inline long unwrap(struct __sk_buff* skb, __u32 overhead) {
  return bpf_skb_adjust_room(skb, -(__s32)overhead, BPF_ADJ_ROOM_MAC,
                             BPF_F_ADJ_ROOM_FIXED_GSO | ADJ_ROOM_DECAP_L3_IPV6);
}

#endif
