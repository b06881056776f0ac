// UDP sockets over the POSIX socket calls.
#include "platform/net/udp_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/last_error.h"
#include "platform/mutex.h"

// A wake is a signal to the receiving thread: SIGRTMIN, which nothing else here uses,
// with a handler that does nothing and is installed without SA_RESTART, so that the
// receive it lands in returns with EINTR. The receiving thread (a worker, which takes
// no signal from outside) unblocks it for itself at its first receive; the handler is
// installed by the first wake, so that until a stop the signal keeps its default.
struct UdpWakeRecord {
  std::atomic<bool> bound{false};  // `thread` is known
  pthread_t thread{};
};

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

// The descriptors a service manager passes start here (sd_listen_fds(3)).
constexpr int kFirstPassedDescriptor = 3;

// readCount reads the decimal number `text` (digits only, at least one) if it is at
// most `limit`.
bool readCount(const char* text, unsigned long long limit, unsigned long long* out) {
  unsigned long long value = 0;
  size_t length = std::strlen(text);
  if (length == 0 || length > 19) {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  if (value > limit) {
    return false;
  }
  *out = value;
  return true;
}

// whyNotUdp is 0 when `fd` is a UDP socket of IPv4 or IPv6; otherwise the code that
// says what it is instead.
uint32_t whyNotUdp(int fd) {
  int value = 0;
  socklen_t length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0) {
    return static_cast<uint32_t>(errno);  // EBADF: not open; ENOTSOCK: no socket
  }
  if (value != AF_INET && value != AF_INET6) {
    return EAFNOSUPPORT;
  }
  length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0) {
    return static_cast<uint32_t>(errno);
  }
  if (value != SOCK_DGRAM) {
    return ESOCKTNOSUPPORT;
  }
  length = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &length) != 0) {
    return static_cast<uint32_t>(errno);
  }
  return value == IPPROTO_UDP ? 0 : EPROTONOSUPPORT;
}

// passedCount reads how many descriptors were passed to this process: 0 when none were
// (or they were passed to another process); false when LISTEN_FDS cannot be read.
bool passedCount(unsigned long long* count) {
  *count = 0;
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  unsigned long long listener = 0;
  if (pid == nullptr || fds == nullptr || !readCount(pid, LLONG_MAX, &listener) ||
      listener != static_cast<unsigned long long>(getpid())) {
    return true;
  }
  // No more than this process can have open from descriptor 3 on.
  long openMax = sysconf(_SC_OPEN_MAX);
  unsigned long long most = openMax > kFirstPassedDescriptor
                                ? static_cast<unsigned long long>(openMax - kFirstPassedDescriptor)
                                : 0;
  return readCount(fds, most, count);
}

// What a service manager passed, as it was found.
struct PassedSockets {
  Mutex mutex;
  UdpPassed found GUARDED_BY(mutex) = UdpPassed::kNone;
  int socket GUARDED_BY(mutex) = -1;  // kTaken
  // kRefused: what the first descriptor is; kUnreadable: EINVAL.
  uint32_t why GUARDED_BY(mutex) = 0;
};

// claimPassedSockets looks at the descriptors passed (sd_listen_fds(3)), marks them
// close-on-exec and removes the variables that describe them, whatever it finds.
void claimPassedSockets(PassedSockets* sockets) REQUIRES(sockets->mutex) {
  unsigned long long count = 0;
  if (!passedCount(&count)) {
    sockets->found = UdpPassed::kUnreadable;
    sockets->why = kErrorInvalidArgument;
  }
  for (unsigned long long i = 0; i < count; ++i) {
    int fd = kFirstPassedDescriptor + static_cast<int>(i);
    // As sd_listen_fds(3) leaves them: nothing this process starts inherits them.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    uint32_t why = whyNotUdp(fd);
    if (why == 0 && sockets->found != UdpPassed::kTaken) {
      sockets->socket = fd;
      sockets->found = UdpPassed::kTaken;
    }
    if (i == 0) {
      sockets->why = why;
    }
  }
  if (count > 0 && sockets->found == UdpPassed::kNone) {
    sockets->found = UdpPassed::kRefused;
  }
  // As sd_listen_fds(3) does when asked to: the variables describe this process's
  // descriptors, and no child's.
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
    if (std::getenv(name) != nullptr) {
      unsetenv(name);
    }
  }
}

// passedSockets is what a service manager passed. The descriptors are looked at once,
// before the first socket of the stack's own is opened: a descriptor named by LISTEN_FDS
// that was not open then cannot be mistaken for one of the stack's.
PassedSockets& passedSockets() {
  static PassedSockets* sockets = [] {
    auto* found = new PassedSockets;  // lives as long as the process
    MutexLock lock(found->mutex);
    claimPassedSockets(found);
    return found;
  }();
  return *sockets;
}

void onWake(int) {}

// bindWake makes the calling thread the one that `wake` wakes, and lets the wake's
// signal reach it, the first time; null does nothing.
void bindWake(UdpWake wake) {
  if (wake != nullptr && !wake->bound.load(std::memory_order_relaxed)) {
    wake->thread = pthread_self();
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGRTMIN);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    wake->bound.store(true, std::memory_order_release);
  }
}

void installWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = onWake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the receive returns with EINTR
    sigaction(SIGRTMIN, &action, nullptr);
  });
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
  passedSockets();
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
  passedSockets();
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

UdpPassed udpTakePassedTrapSocket(UdpSocket* out, int* refused) {
  PassedSockets& sockets = passedSockets();
  MutexLock lock(sockets.mutex);
  switch (sockets.found) {
    case UdpPassed::kTaken:
      *out = sockets.socket;
      sockets.found = UdpPassed::kNone;  // handed out once
      return UdpPassed::kTaken;
    case UdpPassed::kRefused:
      *refused = kFirstPassedDescriptor;
      setLastErrorCode(sockets.why);
      return UdpPassed::kRefused;
    case UdpPassed::kUnreadable:
      setLastErrorCode(sockets.why);
      return UdpPassed::kUnreadable;
    case UdpPassed::kNone:
      break;
  }
  return UdpPassed::kNone;
}

int udpGrowReceiveBuffer(UdpSocket socket, int bytes) {
  int fd = fdOf(socket);
  int granted = 0;
  socklen_t length = sizeof granted;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted >= bytes) {
    return granted;
  }
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  length = sizeof granted;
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

UdpWake udpWakeOpen(UdpSocket) {
  UdpWake wake = new (std::nothrow) UdpWakeRecord;
  if (wake == nullptr) {
    setLastErrorCode(kErrorNoMemory);
  }
  return wake;
}

void udpWakeUp(UdpWake wake) {
  installWakeHandler();
  if (wake->bound.load(std::memory_order_acquire)) {
    pthread_kill(wake->thread, SIGRTMIN);
  }
}

int udpReceiveBatch(UdpSocket socket, UdpDatagram* slots, unsigned count, UdpWake wake, bool wait) {
  bindWake(wake);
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
  int got = recvmmsg(fdOf(socket), headers, count, wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
  if (got < 0) {
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && !wait) {
      return 0;  // nothing waits
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking socket (a service manager may pass one) with nothing waiting:
      // wait for a datagram here, so that the caller's next call takes it.
      pollfd entry{fdOf(socket), POLLIN, 0};
      if (poll(&entry, 1, -1) < 0 && errno != EINTR) {
        setErrno();
        return -1;
      }
      return 0;
    }
    if (errno == EINTR) {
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

// The taker's epoll set watches the socket and an eventfd that udpTakerWake writes;
// the receiver's watches the socket alone. Both watch it with EPOLLEXCLUSIVE, the
// taker's first: of the exclusive watchers of a socket the system wakes the first that
// has a thread sleeping in epoll_wait, so a datagram goes to the taker whenever it
// sleeps, and to the receiver when it does not.
struct UdpWaitsRecord {
  int socket = -1;
  int taker = -1;
  int receiver = -1;
  int wake = -1;
};

namespace {

constexpr uint32_t kSocketReady = 0;
constexpr uint32_t kWoken = 1;

bool watch(int set, int fd, uint32_t events, uint32_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u32 = tag;
  return epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) == 0;
}

}  // namespace

UdpWaits udpOpenWaits(UdpSocket socket) {
  auto* waits = new (std::nothrow) UdpWaitsRecord;
  if (waits == nullptr) {
    setLastErrorCode(ENOMEM);
    return nullptr;
  }
  waits->socket = fdOf(socket);
  waits->taker = epoll_create1(EPOLL_CLOEXEC);
  waits->receiver = epoll_create1(EPOLL_CLOEXEC);
  waits->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (waits->taker < 0 || waits->receiver < 0 || waits->wake < 0 ||
      !watch(waits->taker, fdOf(socket), EPOLLIN | EPOLLEXCLUSIVE, kSocketReady) ||
      !watch(waits->taker, waits->wake, EPOLLIN, kWoken) ||
      !watch(waits->receiver, fdOf(socket), EPOLLIN | EPOLLEXCLUSIVE, kSocketReady)) {
    setErrno();
    udpCloseWaits(waits);
    return nullptr;
  }
  return waits;
}

void udpCloseWaits(UdpWaits waits) {
  if (waits == nullptr) {
    return;
  }
  for (int fd : {waits->taker, waits->receiver, waits->wake}) {
    if (fd >= 0) {
      close(fd);
    }
  }
  delete waits;
}

bool udpTakerWait(UdpWaits waits) {
  epoll_event events[2];
  int got = epoll_wait(waits->taker, events, 2, -1);
  bool ready = false;
  for (int i = 0; i < got; ++i) {
    if (events[i].data.u32 == kWoken) {
      uint64_t count = 0;
      static_cast<void>(read(waits->wake, &count, sizeof count));
    } else {
      ready = true;
    }
  }
  return ready;
}

void udpTakerWake(UdpWaits waits) {
  uint64_t one = 1;
  // A full counter still wakes; nothing else can fail here.
  static_cast<void>(write(waits->wake, &one, sizeof one));
}

void udpTakerLeaveSocket(UdpWaits waits) {
  if (waits != nullptr) {
    // The taker's set is left with the wake alone; the receiver's is no more waited on.
    epoll_ctl(waits->taker, EPOLL_CTL_DEL, waits->socket, nullptr);
  }
}

void udpReceiverWait(UdpWaits waits, UdpWake wake) {
  bindWake(wake);
  epoll_event event{};
  static_cast<void>(epoll_wait(waits->receiver, &event, 1, -1));
}
