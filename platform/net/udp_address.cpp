// Socket addresses, the same on every system.
#include "platform/net/udp_address.h"

#include <cstring>

static_assert(sizeof(sockaddr_in6) <= sizeof(UdpEndpoint::bytes), "an endpoint holds IPv6");
static_assert(sizeof(sockaddr_in) <= sizeof(UdpEndpoint::bytes), "an endpoint holds IPv4");

namespace {

const sockaddr_in* v4Of(const UdpEndpoint& endpoint) {
  return reinterpret_cast<const sockaddr_in*>(endpoint.bytes);
}

const sockaddr_in6* v6Of(const UdpEndpoint& endpoint) {
  return reinterpret_cast<const sockaddr_in6*>(endpoint.bytes);
}

// Tests the length as well as the family, because v4Of and v6Of only cast: an address cut short
// could name its family yet lack its port or address.
bool holds(const UdpEndpoint& endpoint, int family) {
  return udpFamilyOf(endpoint) == family &&
         endpoint.length >= (family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
}

}  // namespace

int udpFamilyOf(const UdpEndpoint& endpoint) {
  const auto* address = reinterpret_cast<const sockaddr*>(endpoint.bytes);
  // A length too small to cover the family, such as the 0 of an emptied endpoint, gives AF_UNSPEC,
  // so holds fails for both families.
  return endpoint.length >= sizeof address->sa_family ? address->sa_family : AF_UNSPEC;
}

bool udpEndpointFromLookup(const addrinfo* found, uint16_t port, UdpEndpoint* out) {
  const addrinfo* chosen = nullptr;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      chosen = entry;
      break;
    }
    // The first IPv6 entry is only a fallback, and the search goes on: for IPv6 A, IPv6 B, IPv4 C,
    // A is kept, B passed over and C chosen.
    if (entry->ai_family == AF_INET6 && chosen == nullptr) {
      chosen = entry;
    }
  }
  if (chosen == nullptr || chosen->ai_addr == nullptr ||
      static_cast<size_t>(chosen->ai_addrlen) > sizeof out->bytes) {
    return false;
  }
  std::memset(out, 0, sizeof *out);
  std::memcpy(out->bytes, chosen->ai_addr, static_cast<size_t>(chosen->ai_addrlen));
  out->length = static_cast<uint32_t>(chosen->ai_addrlen);
  // Ports are stored in network byte order: 258 (0x0102) becomes the bytes 01 02 on either kind of
  // machine.
  if (chosen->ai_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(out->bytes)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(out->bytes)->sin6_port = htons(port);
  }
  return true;
}

void udpStoreEndpoint(const sockaddr_storage& from, size_t length, UdpEndpoint* out) {
  // Clearing first means a length of zero or one over the buffer leaves an empty endpoint, not the
  // previous sender.
  std::memset(out, 0, sizeof *out);
  if (length > 0 && length <= sizeof out->bytes) {
    std::memcpy(out->bytes, &from, length);
    out->length = static_cast<uint32_t>(length);
  }
}

// The caller must pass an IPv4 or IPv6 address, since every family but AF_INET6 is read as IPv4.
uint16_t udpPortOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Only family, port and address count. An IPv4 address and its IPv4-mapped IPv6 form differ here,
// and two empty endpoints are not the same.
bool udpSameEndpoint(const UdpEndpoint& a, const UdpEndpoint& b) {
  if (holds(a, AF_INET) && holds(b, AF_INET)) {
    return v4Of(a)->sin_port == v4Of(b)->sin_port &&
           v4Of(a)->sin_addr.s_addr == v4Of(b)->sin_addr.s_addr;
  }
  if (holds(a, AF_INET6) && holds(b, AF_INET6)) {
    return v6Of(a)->sin6_port == v6Of(b)->sin6_port &&
           std::memcmp(&v6Of(a)->sin6_addr, &v6Of(b)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

size_t udpLargestPayloadTo(const UdpEndpoint& to) {
  const bool overIpv4 =
      holds(to, AF_INET) || (holds(to, AF_INET6) && IN6_IS_ADDR_V4MAPPED(&v6Of(to)->sin6_addr));
  // The 16-bit length limits a datagram to 65535 bytes. IPv4 counts its own 20-byte header and
  // UDP's 8, leaving 65507; IPv6 leaves out its fixed header, so 65535 - 8 = 65527.
  return overIpv4 ? 65507 : 65527;
}

void udpEndpointIPv4(const UdpEndpoint& endpoint, uint8_t out[4]) {
  std::memset(out, 0, 4);
  if (holds(endpoint, AF_INET)) {
    std::memcpy(out, &v4Of(endpoint)->sin_addr.s_addr, 4);
  } else if (holds(endpoint, AF_INET6) && IN6_IS_ADDR_V4MAPPED(&v6Of(endpoint)->sin6_addr)) {
    // A mapped address carries its IPv4 part in bytes 12 to 15; other IPv6 addresses leave the
    // zeros.
    std::memcpy(out, &v6Of(endpoint)->sin6_addr.s6_addr[12], 4);
  }
}

uint32_t udpEndpointAddress(const UdpEndpoint& endpoint, uint8_t out[16], uint16_t* port) {
  std::memset(out, 0, 16);
  *port = 0;
  if (holds(endpoint, AF_INET)) {
    std::memcpy(out, &v4Of(endpoint)->sin_addr.s_addr, 4);
    *port = ntohs(v4Of(endpoint)->sin_port);
    return 4;
  }
  if (!holds(endpoint, AF_INET6)) {
    return 0;
  }
  *port = ntohs(v6Of(endpoint)->sin6_port);
  // A mapped sender is reported as plain IPv4, length 4, with the last 12 bytes of out zero.
  if (IN6_IS_ADDR_V4MAPPED(&v6Of(endpoint)->sin6_addr)) {
    std::memcpy(out, &v6Of(endpoint)->sin6_addr.s6_addr[12], 4);
    return 4;
  }
  std::memcpy(out, v6Of(endpoint)->sin6_addr.s6_addr, 16);
  return 16;
}
