// v6tunnel: the IPv6-over-IPv4 tunnel client.
#include <cstdio>

int main() {
  std::puts("v6tunnel: the client window is not built yet. It will sign in to a tunnel server on");
  std::puts("port 20200 and bring up an IPv6 tunnel interface with a default route.");
  return 0;
}
