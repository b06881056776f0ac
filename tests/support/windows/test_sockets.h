// The socket calls of the tests' fake agents and trap senders, over Winsock 2. The
// POSIX side (posix/test_sockets.h) has the same names.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsock {

using Handle = SOCKET;
inline const Handle kNoSocket = INVALID_SOCKET;

// openUdp opens a UDP socket of `family`, starting Winsock first; kNoSocket on failure.
inline Handle openUdp(int family) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) {
    return INVALID_SOCKET;
  }
  return WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// The system's code for a port that another socket holds.
inline constexpr uint32_t kAddressInUse = WSAEADDRINUSE;

inline void closeSocket(Handle socket) {
  closesocket(socket);
}

// waitReadable waits up to `waitMs` for a datagram to be waiting on `socket`.
inline bool waitReadable(Handle socket, int waitMs) {
  WSAPOLLFD entry{};
  entry.fd = socket;
  entry.events = POLLRDNORM;
  return WSAPoll(&entry, 1, waitMs) == 1;
}

// receiveWaiting takes a datagram that is waiting; -1 when none is. Only after
// waitReadable, which says that one is.
inline long receiveWaiting(Handle socket, uint8_t* buffer, size_t capacity,
                           sockaddr_storage* from) {
  if (!waitReadable(socket, 0)) {
    return -1;
  }
  int length = sizeof *from;
  return recvfrom(socket, reinterpret_cast<char*>(buffer), static_cast<int>(capacity), 0,
                  reinterpret_cast<sockaddr*>(from), &length);
}

inline long sendDatagram(Handle socket, const uint8_t* data, size_t size, const sockaddr* to,
                         socklen_t toLength) {
  return sendto(socket, reinterpret_cast<const char*>(data), static_cast<int>(size), 0, to,
                toLength);
}

// sendBurst sends every datagram to `to` as fast as the system takes them, one sendto
// each (Winsock has no call for several); true when all went.
inline bool sendBurst(Handle socket, const std::vector<std::vector<uint8_t>>& datagrams,
                      const sockaddr_storage& to, socklen_t toLength) {
  for (const std::vector<uint8_t>& d : datagrams) {
    bool sent = false;
    for (int tries = 0; tries < 1000 && !sent; ++tries) {
      if (sendDatagram(socket, d.data(), d.size(), reinterpret_cast<const sockaddr*>(&to),
                       toLength) == static_cast<long>(d.size())) {
        sent = true;
      } else if (WSAGetLastError() != WSAENOBUFS && WSAGetLastError() != WSAEWOULDBLOCK) {
        return false;
      } else {
        Sleep(1);
      }
    }
    if (!sent) {
      return false;
    }
  }
  return true;
}

}  // namespace testsock
