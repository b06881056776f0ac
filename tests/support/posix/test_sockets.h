// The socket calls of the tests' fake agents and trap senders, over the POSIX socket
// calls. The Windows side (windows/test_sockets.h) has the same names.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsock {

using Handle = int;
inline constexpr Handle kNoSocket = -1;

// openUdp opens a UDP socket of `family`; kNoSocket on failure.
inline Handle openUdp(int family) {
  return socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

// The system's code for a port that another socket holds.
inline constexpr uint32_t kAddressInUse = EADDRINUSE;

inline void closeSocket(Handle socket) {
  close(socket);
}

// waitReadable waits up to `waitMs` for a datagram to be waiting on `socket`.
inline bool waitReadable(Handle socket, int waitMs) {
  pollfd entry{socket, POLLIN, 0};
  return poll(&entry, 1, waitMs) == 1;
}

// receiveWaiting takes a datagram that is waiting, without blocking; -1 when none is.
inline long receiveWaiting(Handle socket, uint8_t* buffer, size_t capacity,
                           sockaddr_storage* from) {
  socklen_t length = sizeof *from;
  return recvfrom(socket, buffer, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from),
                  &length);
}

inline long sendDatagram(Handle socket, const uint8_t* data, size_t size, const sockaddr* to,
                         socklen_t toLength) {
  return sendto(socket, data, size, 0, to, toLength);
}

// sendBurst sends every datagram to `to` as fast as the system takes them, in sendmmsg
// batches; true when all went.
inline bool sendBurst(Handle socket, const std::vector<std::vector<uint8_t>>& datagrams,
                      const sockaddr_storage& to, socklen_t toLength) {
  constexpr size_t kChunk = 1024;  // UIO_MAXIOV
  std::vector<mmsghdr> headers(kChunk);
  std::vector<iovec> vectors(kChunk);
  sockaddr_storage target = to;
  size_t done = 0;
  for (int round = 0; round < 100000 && done < datagrams.size(); ++round) {
    size_t count = std::min(kChunk, datagrams.size() - done);
    for (size_t i = 0; i < count; ++i) {
      const std::vector<uint8_t>& d = datagrams[done + i];
      vectors[i] = {const_cast<uint8_t*>(d.data()), d.size()};
      headers[i] = {};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &target;
      headers[i].msg_hdr.msg_namelen = toLength;
    }
    int sent = sendmmsg(socket, headers.data(), static_cast<unsigned>(count), 0);
    if (sent < 0 && errno != EINTR && errno != EAGAIN && errno != ENOBUFS) {
      return false;
    }
    done += sent > 0 ? static_cast<size_t>(sent) : 0;
  }
  return done == datagrams.size();
}

}  // namespace testsock
