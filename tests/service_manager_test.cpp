// What a service manager passes to the program and is told by it, POSIX only (Windows
// has neither protocol): the trap socket passed by sd_listen_fds(3) (LISTEN_PID,
// LISTEN_FDS and the descriptors from 3 on), taken by SnmpMgrTrapListen in place of a
// port of its own, refused when none is a UDP socket, and left to the next holder with
// whatever a stop did not take; and the notifications of sd_notify(3) to NOTIFY_SOCKET.
//
// A listen is once per process, and the passed descriptors are looked at before the
// process's first socket: each listen case runs in a child process of its own (a death
// test, which starts this program afresh), which places the descriptors and the
// variables as a service manager would before it listens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/service_notify.h"
#include "platform/snmp/stack.h"
#include "tests/snmp_stack_support.h"

namespace {

using namespace stacktest;
using testsupport::waitUntil;

// What a case passes at descriptor 3, 4 and so on.
enum class Passed { kUdp6, kUdp4, kTcp, kPipe, kLocalDatagrams, kNothingOpen };

constexpr int kFirst = 3;
// Where a copy of each passed UDP socket is kept, to send to it and read what is left.
constexpr int kKept = 60;

// Child-side checks: what went wrong goes to stderr, and the child's status says
// whether anything did.
int failures = 0;
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what.c_str());
    ++failures;
  }
}

// openPassed opens what `kind` stands for, bound where it is a UDP socket; -1 for none.
int openPassed(Passed kind) {
  switch (kind) {
    case Passed::kUdp6: {
      int fd = socket(AF_INET6, SOCK_DGRAM, 0);
      int off = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      any.sin6_addr = in6addr_any;
      bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
      return fd;
    }
    case Passed::kUdp4: {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_storage address = LoopbackSocket::loopback(AF_INET, 0);
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in));
      return fd;
    }
    case Passed::kTcp:
      return socket(AF_INET, SOCK_STREAM, 0);
    case Passed::kPipe: {
      int ends[2];
      if (pipe(ends) != 0) {
        return -1;
      }
      return ends[0];
    }
    case Passed::kLocalDatagrams:
      return socket(AF_UNIX, SOCK_DGRAM, 0);
    case Passed::kNothingOpen:
      break;
  }
  return -1;
}

// boundPort is the port of the UDP socket `fd`.
uint16_t boundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  return ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                          : reinterpret_cast<sockaddr_in6&>(bound).sin6_port);
}

// pass places what `kinds` stand for at the descriptors from 3 on, keeping a copy of
// each UDP socket at kKept + its index, and sets LISTEN_PID (this process's id, or
// another's) and LISTEN_FDS (`count`, or the number placed).
void pass(const std::vector<Passed>& kinds, bool toThisProcess, const char* count) {
  std::vector<int> opened;
  for (size_t i = 0; i < kinds.size(); ++i) {
    int fd = openPassed(kinds[i]);
    // Out of the way of the descriptors to fill, which may be open already.
    opened.push_back(fd < 0 ? -1 : fcntl(fd, F_DUPFD, kKept + 20));
    if (fd >= 0) {
      close(fd);
    }
  }
  for (size_t i = 0; i < kinds.size(); ++i) {
    int at = kFirst + static_cast<int>(i);
    close(at);
    if (opened[i] >= 0) {
      dup2(opened[i], at);
      if (kinds[i] == Passed::kUdp4 || kinds[i] == Passed::kUdp6) {
        dup2(opened[i], kKept + static_cast<int>(i));
      }
      close(opened[i]);
    }
  }
  pid_t listener = toThisProcess ? getpid() : getpid() + 1;
  setenv("LISTEN_PID", std::to_string(listener).c_str(), 1);
  setenv("LISTEN_FDS", count != nullptr ? count : std::to_string(kinds.size()).c_str(), 1);
  setenv("LISTEN_FDNAMES", "traps", 1);
}

// sendTrapTo sends a product trap whose specific number is `specific` to `port`.
bool sendTrapTo(uint16_t port, int32_t specific) {
  Message trap;
  makeV1Trap(&trap, {1, 3, 6, 1, 4, 1, 121}, std::string("\x0a\x00\x00\x05", 4), 6, specific, 100);
  std::vector<uint8_t> bytes = trap.encode();
  LoopbackSocket sender(AF_INET);
  return sender.sendTo(bytes, LoopbackSocket::loopback(AF_INET, port));
}

struct PassedCase {
  const char* label;
  std::vector<Passed> passed;
  bool toThisProcess;
  const char* count;  // LISTEN_FDS; null for the number passed
  int taken;          // the index of the socket taken; -1: none; -2: a port of its own
  TrapSocketTrouble trouble;
  uint32_t code;
};

const PassedCase kCases[] = {
    {"a dual-stack UDP socket", {Passed::kUdp6}, true, nullptr, 0, TrapSocketTrouble::kNone, 0},
    {"an IPv4 UDP socket", {Passed::kUdp4}, true, nullptr, 0, TrapSocketTrouble::kNone, 0},
    {"a TCP socket, then a UDP one",
     {Passed::kTcp, Passed::kUdp4},
     true,
     nullptr,
     1,
     TrapSocketTrouble::kNone,
     0},
    {"a pipe", {Passed::kPipe}, true, nullptr, -1, TrapSocketTrouble::kPassedSocket, ENOTSOCK},
    {"a TCP socket",
     {Passed::kTcp},
     true,
     nullptr,
     -1,
     TrapSocketTrouble::kPassedSocket,
     ESOCKTNOSUPPORT},
    {"a local datagram socket",
     {Passed::kLocalDatagrams},
     true,
     nullptr,
     -1,
     TrapSocketTrouble::kPassedSocket,
     EAFNOSUPPORT},
    {"nothing open at 3",
     {Passed::kNothingOpen},
     true,
     nullptr,
     -1,
     TrapSocketTrouble::kPassedSocket,
     EBADF},
    {"LISTEN_FDS not a number",
     {Passed::kUdp4},
     true,
     "one",
     -1,
     TrapSocketTrouble::kPassedCount,
     EINVAL},
    {"sockets passed to another process",
     {Passed::kUdp4},
     false,
     nullptr,
     -2,
     TrapSocketTrouble::kNone,
     0},
    {"LISTEN_FDS 0", {Passed::kUdp4}, true, "0", -2, TrapSocketTrouble::kNone, 0},
};

// listenPassed runs one case in the child and returns its exit status.
int listenPassed(const PassedCase& c) {
  pass(c.passed, c.toThisProcess, c.count);
  // A port of its own only where nothing is taken; a passed socket makes it unread.
  setenv("PELLAMY_TRAP_PORT", c.taken == -2 ? "0" : "not a port", 1);
  EventHandle event = nullptr;
  bool listening = SnmpMgrTrapListen(&event);
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
    check(std::getenv(name) == nullptr, std::string(name) + " is left for a child to inherit");
  }
  for (size_t i = 0; c.toThisProcess && c.count == nullptr && i < c.passed.size(); ++i) {
    int flags = fcntl(kFirst + static_cast<int>(i), F_GETFD);
    check(flags < 0 || (flags & FD_CLOEXEC) != 0,
          "descriptor " + std::to_string(kFirst + i) + " is left open across exec");
  }
  TrapListenFailure failure{};
  trapListenFailure(&failure);
  check(failure.trouble == c.trouble && failure.code == c.code,
        "failure " + std::to_string(static_cast<int>(failure.trouble)) + " code " +
            std::to_string(failure.code));
  if (c.taken == -1) {
    check(!listening && getLastErrorCode() == SNMP_MGR_ERROR_TRAP_SOCKET,
          "the listen did not fail with 42: " + std::to_string(getLastErrorCode()));
    check(failure.trouble != TrapSocketTrouble::kPassedSocket || failure.descriptor == kFirst,
          "the refused descriptor is " + std::to_string(failure.descriptor));
    return failures == 0 ? 0 : 1;
  }
  if (!listening) {
    std::fprintf(stderr, "no listen: code %u\n", getLastErrorCode());
    return 1;
  }
  uint16_t port = trapListenPort();
  if (c.taken >= 0) {
    check(port == boundPort(kKept + c.taken), "the listen did not take the passed socket");
  } else {
    check(port != boundPort(kKept), "the listen took a socket passed to another process");
  }
  check(sendTrapTo(port, 7), "cannot send the trap");
  TakenTrap trap;
  check(waitUntil([] { return trapQueueLength() == 1; }) && trap.take() && trap.specific == 7,
        "the trap sent to the listening socket did not arrive");
  return failures == 0 ? 0 : 1;
}

TEST(PassedTrapSocket, TakenWhenItIsAUdpSocketElseRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const PassedCase& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EXIT(std::_Exit(listenPassed(c)), ::testing::ExitedWithCode(0), "");
  }
}

// handOver listens on a passed socket, and after the stop sends more: those stay in the
// socket, for whoever holds it next, here the copy this process kept.
int handOver() {
  pass({Passed::kUdp4}, true, nullptr);
  EventHandle event = nullptr;
  if (!SnmpMgrTrapListen(&event)) {
    std::fprintf(stderr, "no listen: code %u\n", getLastErrorCode());
    return 1;
  }
  uint16_t port = trapListenPort();
  check(sendTrapTo(port, 1), "cannot send the trap");
  check(waitUntil([] { return trapQueueLength() == 1; }),
        "the trap before the stop was not queued");
  check(trapReceiverStop(), "the stop did not end the receiver");
  for (int32_t n = 2; n <= 4; ++n) {
    check(sendTrapTo(port, n), "cannot send a trap");
  }
  // The next holder reads them, in order.
  for (int32_t n = 2; n <= 4; ++n) {
    uint8_t buffer[2048];
    sockaddr_storage from{};
    bool waiting = testsock::waitReadable(kKept, 10000);
    long got = waiting ? testsock::receiveWaiting(kKept, buffer, sizeof buffer, &from) : -1;
    SnmpMessage message;
    bool decoded = got > 0 && snmpMessageDecode(buffer, static_cast<size_t>(got), &message);
    check(decoded && message.specificTrap == n,
          "trap " + std::to_string(n) + " is not left in the socket");
    if (decoded) {
      snmpMessageRelease(&message);
    }
  }
  TakenTrap trap;
  check(trap.take() && trap.specific == 1, "the trap queued before the stop is lost");
  check(!trap.take(), "a trap sent after the stop was taken");
  return failures == 0 ? 0 : 1;
}

TEST(PassedTrapSocket, AStopLeavesWhatIsNotTakenToTheNextHolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(handOver()), ::testing::ExitedWithCode(0), "");
}

// A local datagram socket that takes the notifications, bound to a path or to a name in
// the abstract namespace.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      unlink(name.c_str());
      path_ = name;
    }
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0;
  }
  ~NotifySocket() {
    close(fd_);
    if (!path_.empty()) {
      unlink(path_.c_str());
    }
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return ok_; }

  // next is the next message, waiting at most a few seconds; empty when none came.
  std::string next() {
    if (!testsock::waitReadable(fd_, 5000)) {
      return std::string();
    }
    char buffer[256];
    ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }

 private:
  int fd_;
  bool ok_ = false;
  std::string path_;
};

// Each notification reaches the socket named, a path or an abstract name.
TEST(ServiceNotify, ReachesTheSocketNamed) {
  const std::string tag = testsys::processTag();
  for (const std::string& name : {"/tmp/pellamy-notify-" + tag, "@pellamy-notify-" + tag}) {
    SCOPED_TRACE(name);
    NotifySocket manager(name);
    ASSERT_TRUE(manager.ok());
    ScopedEnvironment env("NOTIFY_SOCKET", name);
    EXPECT_TRUE(serviceNotifyReady()) << getLastErrorCode();
    EXPECT_EQ("READY=1", manager.next());
    EXPECT_TRUE(serviceNotifyStopping()) << getLastErrorCode();
    EXPECT_EQ("STOPPING=1", manager.next());
  }
}

// Without a service manager there is no one to tell; a NOTIFY_SOCKET that names no
// local socket, or one where nothing listens, fails with its code.
TEST(ServiceNotify, NothingToTellOrNoOneThere) {
  const std::string tooLong = "/tmp/" + std::string(200, 'n');
  const struct {
    const char* label;
    const char* value;  // null: unset
    bool sent;
    uint32_t code;
  } cases[] = {
      {"unset", nullptr, true, 0},
      {"empty", "", true, 0},
      {"a relative path", "run/notify", false, kErrorInvalidArgument},
      {"longer than a socket's name", tooLong.c_str(), false, kErrorInvalidArgument},
      {"a path where nothing listens", "/tmp/pellamy-no-notify-socket-here", false, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnvironment env("NOTIFY_SOCKET", c.value);
    setLastErrorCode(0);
    EXPECT_EQ(c.sent, serviceNotifyReady());
    EXPECT_EQ(c.code, getLastErrorCode());
  }
}

}  // namespace
