// IPv4 and IPv6 socket addresses in the layout both systems give them (sockaddr_in,
// sockaddr_in6, addrinfo): the part of the UDP code that is the same on every system,
// shared by platform/posix/udp.cpp and platform/windows/udp.cpp. Not for other callers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/net/udp.h"
// The system's socket headers: platform/net/posix/socket_api.h or
// platform/net/windows/socket_api.h, whichever folder the build puts on the include path.
#include "socket_api.h"

// udpFamilyOf gives the address family of `endpoint`, AF_UNSPEC for none.
int udpFamilyOf(const UdpEndpoint& endpoint);

// udpEndpointFromLookup stores in `*out` the first IPv4 address of the getaddrinfo list
// `found`, else its first IPv6 one, with `port`. False, with `*out` untouched, when the
// list has neither.
bool udpEndpointFromLookup(const addrinfo* found, uint16_t port, UdpEndpoint* out);

// udpStoreEndpoint keeps the `length` bytes of address that a receive wrote for its
// sender at `from`, or none (length 0) when they do not fit an endpoint.
void udpStoreEndpoint(const sockaddr_storage& from, size_t length, UdpEndpoint* out);

// udpPortOf gives the port of the IPv4 or IPv6 address at `address`.
uint16_t udpPortOf(const sockaddr_storage& address);
