// The judgment of a sign-in reply's addresses before a tunnel is built from them: a server
// may name its tunnel's ends, not this host's own networks. The IPv6 ends must be global
// unicast or unique local, not this host's and outside every network it reaches other than
// by its default route; the far IPv4 end must be a plain unicast address, and one of this
// host, of its links or of loopback only when it is the very server the client talks to (a
// server on loopback may name any loopback end: it is this host already).
#pragma once

#include <string>

#include "client/sign_in.h"
#include "platform/host_networks.h"

namespace v6tunnel {

// Empty when the addresses may be built; otherwise why not, for the session log. `server`
// is the address of the server the connection goes to (network order).
std::string RefusedTunnelEnds(const TTunnelAddresses& a, IPv4Value server,
                              const platform::HostNetworks& host);

}  // namespace v6tunnel
