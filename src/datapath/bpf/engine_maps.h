// What the server engine's kernel programs share with user space. A session lives in one slot
// of the sessions array; the inner-prefix, outer-sender and token tables point at slots. All
// addresses and ports in network order.
#ifndef V6TUNNEL_ENGINE_MAPS_H
#define V6TUNNEL_ENGINE_MAPS_H

#define ENGINE_TOKEN_LEN 8
#define ENGINE_MAX_LENGTHS 4  // prefix lengths the egress program tries, longest first
#define ENGINE_SHARED_SENDER 0xffffffffu  // several sessions behind one sender: user space's

// A session as the programs see it; active 0: every packet of it is user space's.
struct engine_session {
  __u32 active;
  __u32 udp;  // 1: over UDP to remote_v4:remote_port from local_port, with the token
  __u32 local_v4, remote_v4;
  __u16 local_port, remote_port;
  __u32 outer_ifindex;
  __u32 mtu;  // of the session's inner packets
  __u8 token[ENGINE_TOKEN_LEN];
  __u8 own_v6[16];  // the server's end: packets to it are answered in user space
  __u64 merged_at;  // ns: when UDP-carried TCP data last went to user space to be merged (0: never)
};

// A prefix routed to a session: key of the prefix table (addr masked to len).
struct engine_prefix {
  __u32 len;
  __u8 addr[16];
};

// An outer 6in4 sender: its address and ours (0: any of ours).
struct engine_sender {
  __u32 remote_v4, local_v4;
};

struct engine_config {
  __u32 tun_ifindex;
  __u32 udp_v4;    // the hub's address (0: any)
  __u16 udp_port;  // the hub's port (0: no hub)
  __u16 pad;
  __u32 lengths;   // entries of length[] in use
  __u32 length[ENGINE_MAX_LENGTHS];
};

// Per session and CPU.
struct engine_counts {
  __u64 out_packets, out_bytes;  // to the client
  __u64 in_packets, in_bytes;    // from the client
  __u64 dropped;                 // errors on the way either way
};

#endif
