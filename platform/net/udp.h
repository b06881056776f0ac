// The UDP sockets the SNMP stack (platform/snmp/) runs on: the one part of it that calls the
// system, written once per system (platform/posix/udp.cpp, platform/windows/udp.cpp).
// Only IPv4 and IPv6 are used. A failing call leaves the system's own code in the
// calling thread's last-error code (an errno value, or a Winsock code on Windows).
#pragma once

#include <cstddef>
#include <cstdint>

// An IPv4 or IPv6 socket address with its port, laid out as the system's socket calls
// take it; `length` bytes of `bytes` are used (0 for none).
struct UdpEndpoint {
  alignas(8) uint8_t bytes[32];
  uint32_t length;
};

// A socket handle of the system; kNoUdpSocket for none.
using UdpSocket = intptr_t;
inline constexpr UdpSocket kNoUdpSocket = -1;

// udpStartup readies the system's sockets for this process; every call after the first
// successful one returns true at once. False with the system's code.
bool udpStartup();

// udpResolve stores in `*out` the first IPv4 address of `name` (a host name or a
// dotted address), else its first IPv6 one, with `port`. False when the name does not
// resolve: the code is the system's for a failed lookup (ENOENT for a name that has no
// address on POSIX).
bool udpResolve(const char* name, uint16_t port, UdpEndpoint* out);

// udpSameEndpoint says whether `a` and `b` are the same address and port.
bool udpSameEndpoint(const UdpEndpoint& a, const UdpEndpoint& b);

// udpEndpointIPv4 stores in `out` the IPv4 address of `endpoint`: its own, or the one
// embedded in an IPv4-mapped IPv6 address; 0.0.0.0 for any other.
void udpEndpointIPv4(const UdpEndpoint& endpoint, uint8_t out[4]);

// udpEndpointAddress stores in `out` the address of `endpoint`, most significant octet
// first, and gives its length: 4 for IPv4 (an IPv4-mapped IPv6 address among them), 16
// for IPv6, 0 for none. `*port` gets its port (0 for none).
uint32_t udpEndpointAddress(const UdpEndpoint& endpoint, uint8_t out[16], uint16_t* port);

// udpLargestPayloadTo gives the largest UDP payload the system sends to `to`: 65,507
// octets to an IPv4 address (an IPv4-mapped IPv6 one included), whose header takes 20
// of IPv6's 65,527.
size_t udpLargestPayloadTo(const UdpEndpoint& to);

// udpOpenFor opens an unbound socket of the family of `peer`. With `receiveTimeoutMs`
// above 0 it also asks the system to end a blocking receive after that long, and sets
// `*timeoutSet` to whether it did. kNoUdpSocket on failure.
UdpSocket udpOpenFor(const UdpEndpoint& peer, int32_t receiveTimeoutMs, bool* timeoutSet);

// udpOpenTrapSocket binds `port` (0: one the system picks) on every address: a
// dual-stack IPv6 socket, or an IPv4 one where IPv6 is not to be had. kNoUdpSocket when
// the port cannot be bound, with the code of the call that failed. The socket is read
// with udpReceiveBatch only (on Windows it is non-blocking, for the batch's sake).
UdpSocket udpOpenTrapSocket(uint16_t port);

// What a service manager passed for the trap socket.
enum class UdpPassed {
  kNone,       // nothing passed: the caller binds a port of its own
  kTaken,      // the socket was taken
  kRefused,    // sockets were passed, none of them a UDP socket
  kUnreadable  // the count of passed descriptors cannot be read
};

// udpTakePassedTrapSocket takes the trap socket a service manager passed, as
// SnmpMgrTrapListen (snmp_manager.h) describes socket activation (POSIX; on Windows
// nothing is ever passed), into `*out`. kRefused stores the first descriptor in
// `*refused` and leaves in the last-error code what it is instead (see
// TrapListenFailure); kUnreadable leaves kErrorInvalidArgument. The descriptors are
// looked at once, before the first socket that this stack opens itself, so that none of
// its own is taken for a passed one. The socket is handed out once; a later call finds
// nothing passed.
UdpPassed udpTakePassedTrapSocket(UdpSocket* out, int* refused);

// udpGrowReceiveBuffer asks for `bytes` of receive buffer, past the system's usual limit
// where the process may, and returns what was granted (0 when it cannot be read). A
// buffer that is already as large (as a service manager may have made a passed socket's)
// is left as it is: it never shrinks.
int udpGrowReceiveBuffer(UdpSocket socket, int bytes);

// udpLocalPort is the port `socket` is bound to, 0 when it cannot be read.
uint16_t udpLocalPort(UdpSocket socket);

// udpClose closes `socket`; kNoUdpSocket does nothing.
void udpClose(UdpSocket socket);

// udpSendTo sends the `size` bytes at `data` to `to` as one datagram, again when the
// send is interrupted. False with the system's code.
bool udpSendTo(UdpSocket socket, const uint8_t* data, size_t size, const UdpEndpoint& to);

// What a receive gave.
enum class UdpReceived {
  kDatagram,  // one datagram was taken
  kNothing,   // none within the wait (or the wait was interrupted, or an ICMP error
              // for an earlier send arrived): the caller decides whether to wait again
  kFailed,    // a lasting failure; the code says why
};

// udpReceiveFrom takes one datagram into the `capacity` bytes at `buffer`, storing its
// size in `*size` and its sender in `*from`. `waitMs` bounds the wait; -1 blocks under
// the socket's own receive time-out (udpOpenFor).
UdpReceived udpReceiveFrom(UdpSocket socket, uint8_t* buffer, size_t capacity, size_t* size,
                           UdpEndpoint* from, int32_t waitMs);

// One slot of a batch receive.
struct UdpDatagram {
  uint8_t* data;  // the slot's buffer, `capacity` bytes
  size_t capacity;
  size_t length;     // written by udpReceiveBatch
  bool truncated;    // the datagram did not fit the buffer
  UdpEndpoint from;  // written by udpReceiveBatch
};

// The most slots one udpReceiveBatch call fills.
inline constexpr unsigned kUdpMaxBatch = 64;

// A wake ends, from another thread, the waits of the thread that receives with it.
using UdpWake = struct UdpWakeRecord*;

// udpWakeOpen makes a wake for the receives of `socket`. Null with the system's code.
// It lives as long as the process.
UdpWake udpWakeOpen(UdpSocket socket);

// udpWakeUp makes the udpReceiveBatch or udpReceiverWait that waits with `wake` now, or
// the next one, return soon. A wake sent just as the wait begins may be missed (POSIX:
// it is a signal to the receiving thread), so the caller sends it again until the
// receiver answers. Safe from any thread while the receiving thread lives.
void udpWakeUp(UdpWake wake);

// udpReceiveBatch takes the datagrams waiting on `socket`, up to `count` (at most
// kUdpMaxBatch), into `slots` in order of arrival; with `wait`, it first waits without
// a time limit for one to come. Returns the number taken; 0 when none waits (without
// `wait`) or the wait was interrupted or woken (`wake`, which may be null); -1 on a
// lasting failure, with the system's code. A non-blocking socket is waited on all the
// same. On one thread only, for a given wake.
int udpReceiveBatch(UdpSocket socket, UdpDatagram* slots, unsigned count, UdpWake wake, bool wait);

// The two waits of the trap socket, where the system has them (Linux: two epoll sets,
// each watching the socket exclusively, the taker's made first). When a datagram comes,
// the system wakes a thread sleeping in the taker's wait if there is one, else one
// sleeping in the receiver's; the taker's can also be woken by udpTakerWake.
using UdpWaits = struct UdpWaitsRecord*;

// udpOpenWaits makes the two waits of `socket`. Null where the system has no such waits
// (Windows), or when they cannot be made.
UdpWaits udpOpenWaits(UdpSocket socket);

// udpCloseWaits closes what udpOpenWaits made; null does nothing.
void udpCloseWaits(UdpWaits waits);

// udpTakerWait sleeps in the taker's wait until a datagram waits on the socket (then
// true) or udpTakerWake is called, or for no reason (false), such as a signal.
bool udpTakerWait(UdpWaits waits);

// udpTakerWake makes a udpTakerWait under way return, or the next one, at once.
void udpTakerWake(UdpWaits waits);

// udpTakerLeaveSocket makes the taker's wait watch for udpTakerWake alone from now on,
// no more for the socket's datagrams; null does nothing.
void udpTakerLeaveSocket(UdpWaits waits);

// udpReceiverWait sleeps in the receiver's wait until a datagram waits that no taker's
// wait took, or `wake` is woken (it binds the wake to the calling thread as
// udpReceiveBatch does), or for no reason.
void udpReceiverWait(UdpWaits waits, UdpWake wake);
