// What the tunnel's kernel programs share with user space: the configuration (one entry, all
// addresses and ports in network order) and the counters (per CPU, summed by the reader).
#ifndef V6TUNNEL_TUNNEL_MAPS_H
#define V6TUNNEL_TUNNEL_MAPS_H

#define TUNNEL_TOKEN_LEN 8

struct tunnel_config {
  __u32 active;  // 0: every packet passes on to user space
  __u32 udp;     // 0: 6in4
  __u32 local_v4, remote_v4;
  __u16 local_port, remote_port;
  __u32 outer_ifindex, tun_ifindex;
  __u32 path_mtu;  // learnt from the network; 0: the outer device's
  __u8 token[TUNNEL_TOKEN_LEN];
  __u8 own_v6[16];
  __u32 tcp_data_to_user;  // UDP: TCP segments with data go to user space (the outer device
                           // cannot cut UDP super-packets itself)
};

enum tunnel_stat {
  TUNNEL_STAT_OUT_PACKETS,
  TUNNEL_STAT_OUT_BYTES,
  TUNNEL_STAT_OUT_ERRORS,   // dropped on the way out (no route, no room)
  TUNNEL_STAT_OUT_TO_USER,  // too big for the path: left to user space
  TUNNEL_STAT_IN_PACKETS,
  TUNNEL_STAT_IN_BYTES,
  TUNNEL_STAT_IN_DROPPED,  // from the far end, with an inner source it never sends
  TUNNEL_STAT_IN_ERRORS,
  TUNNEL_STAT_IN_TO_USER,      // UDP: datagrams glued by the receiving link's GRO, and single TCP
                               // segments that follow them, left to user space to merge
  TUNNEL_STAT_OUT_TO_SEGMENT,  // UDP: TCP data left to user space to cut into datagrams
  TUNNEL_STAT_COUNT
};

#endif
