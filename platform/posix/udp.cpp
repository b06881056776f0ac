// UDP sockets over the POSIX socket calls.
#include "platform/snmp/udp_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/last_error.h"

namespace {

int fdOf(UdpSocket socket) {
  return static_cast<int>(socket);
}

void setErrno() {
  setLastErrorCode(static_cast<uint32_t>(errno));
}

const sockaddr* addressOf(const UdpEndpoint& endpoint) {
  return reinterpret_cast<const sockaddr*>(endpoint.bytes);
}

}  // namespace

bool udpStartup() {
  return true;
}

bool udpResolve(const char* name, uint16_t port, UdpEndpoint* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  int result = getaddrinfo(name, nullptr, &hints, &found);
  if (result != 0) {
    switch (result) {
      case EAI_SYSTEM:
        setErrno();
        break;
      case EAI_MEMORY:
        setLastErrorCode(ENOMEM);
        break;
      case EAI_AGAIN:
        setLastErrorCode(EAGAIN);
        break;
      default:
        setLastErrorCode(ENOENT);
        break;
    }
    return false;
  }
  bool ok = udpEndpointFromLookup(found, port, out);
  freeaddrinfo(found);
  if (!ok) {
    setLastErrorCode(ENOENT);  // the name has no IPv4 or IPv6 address
  }
  return ok;
}

UdpSocket udpOpenFor(const UdpEndpoint& peer, int32_t receiveTimeoutMs, bool* timeoutSet) {
  *timeoutSet = false;
  int fd = socket(udpFamilyOf(peer), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    setErrno();
    return kNoUdpSocket;
  }
  if (receiveTimeoutMs > 0) {
    timeval limit{};
    limit.tv_sec = receiveTimeoutMs / 1000;
    limit.tv_usec = static_cast<suseconds_t>(receiveTimeoutMs % 1000) * 1000;
    *timeoutSet = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
  }
  return fd;
}

UdpSocket udpOpenTrapSocket(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd >= 0) {
    int off = 0;
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
        bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
      return fd;
    }
    int error = errno;
    close(fd);
    if (error == EADDRINUSE || error == EACCES || error == EPERM) {
      setLastErrorCode(static_cast<uint32_t>(error));
      return kNoUdpSocket;  // the port is the trouble, not IPv6
    }
  }
  fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    setErrno();
    return kNoUdpSocket;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    setErrno();
    close(fd);
    return kNoUdpSocket;
  }
  return fd;
}

int udpGrowReceiveBuffer(UdpSocket socket, int bytes) {
  int fd = fdOf(socket);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  int granted = 0;
  socklen_t length = sizeof granted;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) {
    granted = 0;
  }
  return granted;
}

uint16_t udpLocalPort(UdpSocket socket) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fdOf(socket), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return 0;
  }
  return udpPortOf(bound);
}

void udpClose(UdpSocket socket) {
  if (socket != kNoUdpSocket) {
    close(fdOf(socket));
  }
}

bool udpSendTo(UdpSocket socket, const uint8_t* data, size_t size, const UdpEndpoint& to) {
  // A send interrupted before it began is tried again, a few times at most.
  for (int interrupted = 0; interrupted < 8; ++interrupted) {
    if (sendto(fdOf(socket), data, size, 0, addressOf(to), to.length) >= 0) {
      return true;
    }
    if (errno != EINTR) {
      break;
    }
  }
  setErrno();
  return false;
}

UdpReceived udpReceiveFrom(UdpSocket socket, uint8_t* buffer, size_t capacity, size_t* size,
                           UdpEndpoint* from, int32_t waitMs) {
  int fd = fdOf(socket);
  int flags = 0;
  if (waitMs >= 0) {
    // Poll first, then take the datagram without blocking.
    pollfd entry{fd, POLLIN, 0};
    int ready = poll(&entry, 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) {
        return UdpReceived::kNothing;
      }
      setErrno();
      return UdpReceived::kFailed;
    }
    if (ready == 0) {
      return UdpReceived::kNothing;
    }
    flags = MSG_DONTWAIT;
  }
  sockaddr_storage sender{};
  socklen_t senderLength = sizeof sender;
  ssize_t got =
      recvfrom(fd, buffer, capacity, flags, reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (got < 0) {
    // A time-out, an interruption, or the ICMP error of an earlier send to a closed port.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) {
      return UdpReceived::kNothing;
    }
    setErrno();
    return UdpReceived::kFailed;
  }
  *size = static_cast<size_t>(got);
  udpStoreEndpoint(sender, senderLength, from);
  return UdpReceived::kDatagram;
}

int udpReceiveBatch(UdpSocket socket, UdpDatagram* slots, unsigned count) {
  count = std::min(count, kUdpMaxBatch);
  mmsghdr headers[kUdpMaxBatch];
  iovec vectors[kUdpMaxBatch];
  sockaddr_storage senders[kUdpMaxBatch];
  for (unsigned i = 0; i < count; ++i) {
    vectors[i].iov_base = slots[i].data;
    vectors[i].iov_len = slots[i].capacity;
    std::memset(&headers[i], 0, sizeof headers[i]);
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
    headers[i].msg_hdr.msg_name = &senders[i];
    headers[i].msg_hdr.msg_namelen = sizeof senders[i];
  }
  int got = recvmmsg(fdOf(socket), headers, count, MSG_WAITFORONE, nullptr);
  if (got < 0) {
    if (errno == EINTR || errno == EAGAIN) {
      return 0;
    }
    setErrno();
    return -1;
  }
  for (int i = 0; i < got; ++i) {
    slots[i].length = headers[i].msg_len;
    slots[i].truncated = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    udpStoreEndpoint(senders[i], headers[i].msg_hdr.msg_namelen, &slots[i].from);
  }
  return got;
}
