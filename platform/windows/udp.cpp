// UDP sockets over Winsock 2.
#include "platform/net/udp_address.h"

#include <mswsock.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/last_error.h"

static_assert(sizeof(SOCKET) <= sizeof(UdpSocket), "a socket handle fits UdpSocket");

// A wake is a UDP socket of its own on the loopback address, waited on beside the
// receiving socket: a datagram sent to it ends the wait, and since it is never read it
// ends every later wait too.
struct UdpWakeRecord {
  SOCKET socket = INVALID_SOCKET;
  sockaddr_in address{};
};

namespace {

SOCKET handleOf(UdpSocket socket) {
  return static_cast<SOCKET>(socket);
}

UdpSocket socketOf(SOCKET handle) {
  return handle == INVALID_SOCKET ? kNoUdpSocket : static_cast<UdpSocket>(handle);
}

void setSocketError() {
  setLastErrorCode(static_cast<uint32_t>(WSAGetLastError()));
}

const sockaddr* addressOf(const UdpEndpoint& endpoint) {
  return reinterpret_cast<const sockaddr*>(endpoint.bytes);
}

// openSocket opens a UDP socket of `family` that child processes do not inherit. It is
// an overlapped socket, as socket() would make it: on any other, SO_RCVTIMEO never takes
// effect. An ICMP port-unreachable for an earlier send would otherwise make the next
// receive fail with WSAECONNRESET; SIO_UDP_CONNRESET turns that report off (where the
// system does not take the request, the receives below pass over the error instead).
SOCKET openSocket(int family) {
  SOCKET handle = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (handle == INVALID_SOCKET) {
    setSocketError();
    return INVALID_SOCKET;
  }
  BOOL report = FALSE;
  DWORD returned = 0;
  WSAIoctl(handle, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
           nullptr);
  return handle;
}

// closeKeepingCode closes `handle` without losing the code of the failure before it.
void closeKeepingCode(SOCKET handle) {
  uint32_t code = getLastErrorCode();
  closesocket(handle);
  setLastErrorCode(code);
}

// bindAny binds `handle` to `port` on every address of `family`, no other socket being
// let onto the same port while it is open. False with the Winsock code.
bool bindAny(SOCKET handle, int family, uint16_t port) {
  BOOL exclusive = TRUE;
  setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
             sizeof exclusive);
  int result = SOCKET_ERROR;
  if (family == AF_INET6) {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    any.sin6_port = htons(port);
    result = bind(handle, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  } else {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    result = bind(handle, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  }
  if (result != 0) {
    setSocketError();
    return false;
  }
  return true;
}

// setNonBlocking makes the receives of `handle` return WSAEWOULDBLOCK at once when no
// datagram waits. False with the Winsock code.
bool setNonBlocking(SOCKET handle) {
  u_long on = 1;
  if (ioctlsocket(handle, FIONBIO, &on) != 0) {
    setSocketError();
    return false;
  }
  return true;
}

// passOver says whether a failed receive only means that nothing is there to take: a
// time-out, a non-blocking socket with nothing waiting, an interruption, or the ICMP
// error of an earlier send to a closed port.
bool passOver(int error) {
  return error == WSAETIMEDOUT || error == WSAEWOULDBLOCK || error == WSAEINTR ||
         error == WSAECONNRESET || error == WSAENETRESET;
}

}  // namespace

bool udpStartup() {
  // Once per process; the count WSAStartup keeps is never given back, as the sockets
  // live as long as the process.
  static std::once_flag once;
  static int started = -1;
  std::call_once(once, [] {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) {
    setLastErrorCode(static_cast<uint32_t>(started));  // WSAStartup returns its code
    return false;
  }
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
    // getaddrinfo returns a Winsock code (WSAHOST_NOT_FOUND for an unknown name).
    setLastErrorCode(static_cast<uint32_t>(result));
    return false;
  }
  bool ok = udpEndpointFromLookup(found, port, out);
  freeaddrinfo(found);
  if (!ok) {
    setLastErrorCode(WSANO_DATA);  // the name has no IPv4 or IPv6 address
  }
  return ok;
}

UdpSocket udpOpenFor(const UdpEndpoint& peer, int32_t receiveTimeoutMs, bool* timeoutSet) {
  *timeoutSet = false;
  SOCKET handle = openSocket(udpFamilyOf(peer));
  if (handle == INVALID_SOCKET) {
    return kNoUdpSocket;
  }
  if (receiveTimeoutMs > 0) {
    // Milliseconds in a DWORD; a receive that waits that long fails with WSAETIMEDOUT.
    DWORD limit = static_cast<DWORD>(receiveTimeoutMs);
    *timeoutSet = setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit),
                             sizeof limit) == 0;
  }
  return socketOf(handle);
}

UdpSocket udpOpenTrapSocket(uint16_t port) {
  SOCKET handle = openSocket(AF_INET6);
  if (handle != INVALID_SOCKET) {
    DWORD off = 0;
    if (setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                   sizeof off) != 0) {
      setSocketError();
    } else if (bindAny(handle, AF_INET6, port) && setNonBlocking(handle)) {
      return socketOf(handle);
    }
    uint32_t error = getLastErrorCode();
    closeKeepingCode(handle);
    if (error == WSAEADDRINUSE || error == WSAEACCES) {
      return kNoUdpSocket;  // the port is the trouble, not IPv6
    }
  }
  handle = openSocket(AF_INET);
  if (handle == INVALID_SOCKET) {
    return kNoUdpSocket;
  }
  if (!bindAny(handle, AF_INET, port) || !setNonBlocking(handle)) {
    closeKeepingCode(handle);
    return kNoUdpSocket;
  }
  return socketOf(handle);
}

UdpPassed udpTakePassedTrapSocket(UdpSocket*, int*) {
  return UdpPassed::kNone;  // no service manager passes sockets here
}

int udpGrowReceiveBuffer(UdpSocket socket, int bytes) {
  // Windows grants what is asked, within the memory it has; there is no limit to lift.
  SOCKET handle = handleOf(socket);
  int granted = 0;
  int length = sizeof granted;
  if (getsockopt(handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length) == 0 &&
      granted >= bytes) {
    return granted;
  }
  setsockopt(handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
  length = sizeof granted;
  if (getsockopt(handle, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length) != 0) {
    granted = 0;
  }
  return granted;
}

uint16_t udpLocalPort(UdpSocket socket) {
  sockaddr_storage bound{};
  int length = sizeof bound;
  if (getsockname(handleOf(socket), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return 0;
  }
  return udpPortOf(bound);
}

void udpClose(UdpSocket socket) {
  if (socket != kNoUdpSocket) {
    closesocket(handleOf(socket));
  }
}

bool udpSendTo(UdpSocket socket, const uint8_t* data, size_t size, const UdpEndpoint& to) {
  if (size > INT_MAX) {
    setLastErrorCode(WSAEMSGSIZE);
    return false;
  }
  // A send interrupted before it began is tried again, a few times at most.
  for (int interrupted = 0; interrupted < 8; ++interrupted) {
    if (sendto(handleOf(socket), reinterpret_cast<const char*>(data), static_cast<int>(size), 0,
               addressOf(to), static_cast<int>(to.length)) != SOCKET_ERROR) {
      return true;
    }
    if (WSAGetLastError() != WSAEINTR) {
      break;
    }
  }
  setSocketError();
  return false;
}

UdpReceived udpReceiveFrom(UdpSocket socket, uint8_t* buffer, size_t capacity, size_t* size,
                           UdpEndpoint* from, int32_t waitMs) {
  SOCKET handle = handleOf(socket);
  if (waitMs >= 0) {
    // Poll first; the receive after it then finds the datagram waiting.
    WSAPOLLFD entry{};
    entry.fd = handle;
    entry.events = POLLRDNORM;
    int ready = WSAPoll(&entry, 1, waitMs);
    if (ready == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) {
        return UdpReceived::kNothing;
      }
      setSocketError();
      return UdpReceived::kFailed;
    }
    if (ready == 0) {
      return UdpReceived::kNothing;
    }
  }
  sockaddr_storage sender{};
  int senderLength = sizeof sender;
  int got = recvfrom(handle, reinterpret_cast<char*>(buffer),
                     static_cast<int>(std::min<size_t>(capacity, INT_MAX)), 0,
                     reinterpret_cast<sockaddr*>(&sender), &senderLength);
  if (got == SOCKET_ERROR) {
    int error = WSAGetLastError();
    // A datagram larger than the buffer is cut and reported as an error; it is dropped.
    if (passOver(error) || error == WSAEMSGSIZE) {
      return UdpReceived::kNothing;
    }
    setLastErrorCode(static_cast<uint32_t>(error));
    return UdpReceived::kFailed;
  }
  *size = static_cast<size_t>(got);
  udpStoreEndpoint(sender, senderLength, from);
  return UdpReceived::kDatagram;
}

UdpWake udpWakeOpen(UdpSocket) {
  SOCKET handle = openSocket(AF_INET);
  if (handle == INVALID_SOCKET) {
    return nullptr;
  }
  UdpWake wake = new (std::nothrow) UdpWakeRecord;
  if (wake == nullptr) {
    closesocket(handle);
    setLastErrorCode(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  wake->socket = handle;
  wake->address.sin_family = AF_INET;
  wake->address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof wake->address;
  if (bind(handle, reinterpret_cast<const sockaddr*>(&wake->address), length) != 0 ||
      getsockname(handle, reinterpret_cast<sockaddr*>(&wake->address), &length) != 0) {
    setSocketError();
    closeKeepingCode(handle);
    delete wake;
    return nullptr;
  }
  return wake;
}

void udpWakeUp(UdpWake wake) {
  char byte = 0;
  sendto(wake->socket, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&wake->address),
         sizeof wake->address);
}

int udpReceiveBatch(UdpSocket socket, UdpDatagram* slots, unsigned count, UdpWake wake, bool wait) {
  // Winsock has no call that takes several datagrams at once: the trap socket is
  // non-blocking (udpOpenTrapSocket), so each receive takes one datagram or says that
  // none is left, and only an empty socket is waited on.
  count = std::min(count, kUdpMaxBatch);
  SOCKET handle = handleOf(socket);
  int taken = 0;
  // Each turn takes a datagram, or waits once the socket is empty and nothing was taken.
  for (unsigned turns = 0; static_cast<unsigned>(taken) < count && turns < 4 * kUdpMaxBatch;
       ++turns) {
    UdpDatagram& slot = slots[taken];
    sockaddr_storage sender{};
    int senderLength = sizeof sender;
    int got = recvfrom(handle, reinterpret_cast<char*>(slot.data),
                       static_cast<int>(std::min<size_t>(slot.capacity, INT_MAX)), 0,
                       reinterpret_cast<sockaddr*>(&sender), &senderLength);
    if (got != SOCKET_ERROR) {
      slot.length = static_cast<size_t>(got);
      slot.truncated = false;
      udpStoreEndpoint(sender, senderLength, &slot.from);
      ++taken;
      continue;
    }
    int error = WSAGetLastError();
    if (error == WSAEMSGSIZE) {
      // Cut to the buffer: taken, and marked so.
      slot.length = slot.capacity;
      slot.truncated = true;
      udpStoreEndpoint(sender, senderLength, &slot.from);
      ++taken;
      continue;
    }
    if (taken > 0) {
      break;  // what was taken is handed over; an error comes back on the next call
    }
    if (error == WSAEWOULDBLOCK && !wait) {
      return 0;
    }
    if (error == WSAEWOULDBLOCK) {
      WSAPOLLFD entries[2] = {};
      entries[0].fd = handle;
      entries[0].events = POLLRDNORM;
      ULONG waited = 1;
      if (wake != nullptr) {
        entries[1].fd = wake->socket;
        entries[1].events = POLLRDNORM;
        waited = 2;
      }
      if (WSAPoll(entries, waited, -1) == SOCKET_ERROR && WSAGetLastError() != WSAEINTR) {
        setSocketError();
        return -1;
      }
      if (waited == 2 && entries[1].revents != 0) {
        return 0;  // woken
      }
      continue;
    }
    if (passOver(error)) {
      return 0;
    }
    setLastErrorCode(static_cast<uint32_t>(error));
    return -1;
  }
  return taken;
}

// Winsock has no wait that the system serves before another: the receiver thread takes
// every datagram, and a thread waiting on the trap event sleeps in the event.
UdpWaits udpOpenWaits(UdpSocket) {
  return nullptr;
}

void udpCloseWaits(UdpWaits) {}

bool udpTakerWait(UdpWaits) {
  return false;
}

void udpTakerWake(UdpWaits) {}

void udpTakerLeaveSocket(UdpWaits) {}

void udpReceiverWait(UdpWaits, UdpWake) {}
