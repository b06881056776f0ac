// The SNMP manager interface: an SNMPv1 manager over UDP. Every buffer it hands
// over (response bindings, traps, identifier texts) comes from the shared allocator
// and belongs to the caller; every buffer it takes over it releases the same way.
// All calls are safe from two threads at once without a lock of the caller's.
//
// Environment (platform/environment.h): SnmpMgrOpen talks to the agent's port
// PELLAMY_SNMP_PORT, and SnmpMgrTrapListen binds PELLAMY_TRAP_PORT; a value that is not a
// port number fails the call. On POSIX systems LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES pass the trap socket from a service manager (SnmpMgrTrapListen).
//
// Last-error codes: SNMP_MGR_ERROR_TIMEOUT (40) when no answer came after every try;
// kErrorBadMessage (EBADMSG; ERROR_INVALID_DATA) when answers came that could not be
// used, or one without an error status held another number of bindings than asked;
// SNMP_MGR_ERROR_TRAP_SOCKET (42) when the trap port cannot be opened or bound;
// SNMP_MGR_ERROR_TRAP_TWICE (43) for a second SnmpMgrTrapListen in one process;
// SNMP_MGR_ERROR_NO_TRAP (44) when SnmpMgrGetTrap finds no trap waiting;
// any other failure leaves the system's own code (an errno value on POSIX, a Win32 or
// Winsock code on Windows: WSAHOST_NOT_FOUND 11001 for a name that does not resolve).
#pragma once

#include <cstdint>

#include "platform/events.h"
#include "platform/snmp_records.h"

inline constexpr uint32_t SNMP_MGR_ERROR_TIMEOUT = 40;
inline constexpr uint32_t SNMP_MGR_ERROR_TRAP_SOCKET = 42;
inline constexpr uint32_t SNMP_MGR_ERROR_TRAP_TWICE = 43;
inline constexpr uint32_t SNMP_MGR_ERROR_NO_TRAP = 44;

using ManagerSession = struct ManagerSessionRecord*;

// SnmpMgrOpen resolves `agent` (a host name or a dotted address; the first IPv4
// address, else the first IPv6 one) and returns a session that talks to it with
// `community`, waiting `timeoutMs` milliseconds for each answer and sending each
// request again up to `retries` times. Sends nothing. Null on failure: an empty
// name fails at once (kErrorInvalidArgument), a name that does not resolve leaves a code
// of its own.
// Sessions are never closed.
ManagerSession SnmpMgrOpen(const char* agent, const char* community, int32_t timeoutMs,
                           int32_t retries);

// SnmpMgrRequest sends `*variables` in a request of `pduType` (SNMP_PDU_GETNEXT or
// SNMP_PDU_SET) and waits for the matching GetResponse: so a dead agent costs
// timeoutMs x (retries + 1). On true it has released the request's bindings, `*variables`
// holds the response's bindings (owned by the caller) and `*errorStatus` and
// `*errorIndex` come from the response; an answer without an error status whose values
// hold SNMPv2 exceptions (noSuchObject, noSuchInstance, endOfMibView) gives noSuchName
// and the index of the first binding with one, as RFC 3584 (4.4) maps them. An answer
// with a non-zero error status may hold any number of bindings, none included; one with
// error status 0 and another number of bindings than the request fails the call at once
// (EBADMSG). A datagram from the agent that does not decode, or an answer whose
// error-status lies outside 0 to 18 (RFC 3416) or whose error-index is negative, is
// no answer: the wait goes on, and when no other answer comes the call fails with
// EBADMSG rather than SNMP_MGR_ERROR_TIMEOUT. On false `*variables` still holds the
// request's bindings, for the caller to release, and the last-error code says why.
bool SnmpMgrRequest(ManagerSession session, uint8_t pduType, RFC1157VarBindList* variables,
                    int32_t* errorStatus, int32_t* errorIndex);

// SnmpMgrTrapListen binds the trap port on all addresses, IPv4 and IPv6, and starts
// receiving traps into the process's queue: SNMPv1 traps, and SNMPv2c traps and
// informs translated to the SNMPv1 fields; each inform is acknowledged to its sender
// with its Response once it is queued. `*trapEvent` gets the trap event. The trap
// event's rule, which every other part refers to: the event stays set until the caller
// resets it; it is set when traps arrive to find the queue empty, and by the first
// arrival after SnmpMgrGetTrap or takeReceivedTrap gave up on a trap for want of memory;
// so a caller that resets it and then takes traps until none is left misses none. Once
// per process. On 42, trapListenFailure says why. A thread waiting on the event may
// take the datagrams that come meanwhile itself, in its wait (Linux), before the wait
// returns; it sees no difference.
//
// Socket activation (POSIX systems, the protocol of sd_listen_fds(3)): when LISTEN_PID
// is this process's id and LISTEN_FDS one or more, the descriptors from 3 on were passed
// by a service manager, and the trap socket is the first of them that is a UDP socket
// (IPv4 or IPv6, datagrams); PELLAMY_TRAP_PORT is not read and no port is bound. The
// socket is the manager's as much as the process's: what the process leaves unread
// stays in it for the next process the manager starts. When none of the descriptors is
// a UDP socket the listen fails with 42. Either way LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES are removed from the environment, so that no child inherits them, and
// the passed descriptors are closed on exec.
bool SnmpMgrTrapListen(EventHandle* trapEvent);

// What made a trap listen fail with SNMP_MGR_ERROR_TRAP_SOCKET.
enum class TrapSocketTrouble {
  kNone,          // no listen failed with 42 (the last one did not)
  kPortSetting,   // PELLAMY_TRAP_PORT is not a port number from 0 to 65535
  kPortOpen,      // the port could not be opened or bound; `code` says why
  kPassedSocket,  // `descriptor`, the first passed, is no UDP socket; `code` says what
  kPassedCount,   // LISTEN_FDS is not a number of descriptors this process can have
};

struct TrapListenFailure {
  TrapSocketTrouble trouble;
  // The system's code for it, shown with errorCodeText (standard_streams.h): for
  // kPortOpen the failed call's (EADDRINUSE: taken; EACCES: a port below 1024 without the
  // privilege; EMFILE: too many open files; Winsock's codes on Windows); for
  // kPassedSocket EBADF (not open), ENOTSOCK (not a socket), EAFNOSUPPORT (not IPv4 or
  // IPv6), ESOCKTNOSUPPORT (not datagrams), EPROTONOSUPPORT (not UDP); otherwise
  // kErrorInvalidArgument.
  uint32_t code;
  uint16_t port;   // kPortOpen: the port asked for (0: one the system picks)
  int descriptor;  // kPassedSocket
};

// trapListenFailure stores in `*out` why the last SnmpMgrTrapListen that failed with
// SNMP_MGR_ERROR_TRAP_SOCKET failed; `trouble` is kNone when the last listen did not.
// Safe from any thread.
void trapListenFailure(TrapListenFailure* out);

// trapReceiverStop ends the receiving of traps for good: once it returns, no datagram
// is taken off the trap socket any more. Datagrams not taken stay with the system (under
// socket activation, for the socket's next holder); the traps already queued stay for
// SnmpMgrGetTrap, which hands them over in order and then finds none, 44. A listen
// after it opens the socket and takes nothing. It returns once the receiver has queued
// its last trap and answered its last inform; false (SNMP_MGR_ERROR_TIMEOUT) should
// the receiver not stop within some seconds. Safe from any thread, a stop handler's
// (stop_signals.h) included; calls after the first return at once.
bool trapReceiverStop();

// SnmpMgrGetTrap takes the oldest waiting trap. The agent address has the octets the
// trap named: 4 from a well-behaved agent, as many as it sent otherwise. The caller
// releases the enterprise (oidRelease), the variables (varBindListRelease) and the
// address bytes when `agentAddress->dynamic` is set; they come from one group of the
// shared allocator (shared_allocator.h), so an ordinary trap costs no heap allocation.
// False (SNMP_MGR_ERROR_NO_TRAP) when none waits; kErrorNoMemory when the records cannot
// be had, the trap then left first in the queue.
bool SnmpMgrGetTrap(AsnObjectIdentifier* enterprise, AsnOctetString* agentAddress,
                    int32_t* genericTrap, int32_t* specificTrap, uint32_t* timeStamp,
                    RFC1157VarBindList* variables);

// One trap as it came, for a record that leaves nothing out: when and from where the
// datagram came, its version and PDU, the SNMPv1 fields SnmpMgrGetTrap hands over, the
// trap's identifier and every binding it carries.
//
// Ownership: every buffer the record points to belongs to the stack, lent to the caller
// from takeReceivedTrap until the record is handed back with releaseReceivedTrap. The
// caller reads the record and never frees, keeps or changes what it points to; the
// buffers may be gone or reused after the release.
struct ReceivedTrap {
  int64_t receivedMicroseconds;  // when the receiver took the datagram from the socket:
                                 // microseconds since 1970-01-01T00:00:00Z (UTC)
  uint8_t sourceAddress[16];     // the sender's address, most significant first: 4
                                 // octets for IPv4 (an IPv4-mapped IPv6 one among them)
  uint32_t sourceAddressLength;  // or 16 for IPv6; 0 when the system named no sender
  uint16_t sourcePort;
  int32_t version;  // as on the wire: 0 for SNMPv1, 1 for SNMPv2c
  uint8_t pduType;  // 0xA4 Trap (SNMPv1), 0xA7 SNMPv2-Trap, 0xA6 InformRequest
  // The SNMPv1 fields, as SnmpMgrGetTrap gives them (RFC 3584, 3.2, for SNMPv2c):
  AsnObjectIdentifier enterprise;
  AsnOctetString agentAddress;  // 4 octets from a well-behaved agent, as many as came
  int32_t genericTrap;
  uint32_t specificTrap;  // unsigned, 0 to 4294967295: the SNMPv1 field's 32 bits, or
                          // the last sub-identifier of an SNMPv2c trap's identifier
  uint32_t timeStamp;     // TimeTicks: time-stamp, or sysUpTime.0 for SNMPv2c
  // The trap's identifier: snmpTrapOID.0 for SNMPv2c; for SNMPv1 the form RFC 3584, 3.1,
  // gives it: snmpTraps (1.3.6.1.6.3.1.1.5) and generic + 1 for generic 0 to 5, the
  // enterprise, 0 and the specific number for 6; empty (no sub-identifiers) for any
  // other generic number, which has none.
  AsnObjectIdentifier trapOid;
  // Every binding in order: all of an SNMPv1 trap's, and those of an SNMPv2c one after
  // sysUpTime.0 and snmpTrapOID.0, whatever their type (Counter64 and the exceptions
  // too), snmpTrapAddress.0 and snmpTrapEnterprise.0 among them. All but one:
  // snmpTrapCommunity.0, the community of an SNMPv1 trap that a proxy passed on (RFC
  // 3584, 3.1), is a password and never handed over.
  RFC1157VarBindList bindings;
};

// takeReceivedTrap takes the oldest waiting trap, as SnmpMgrGetTrap does, into
// `*trap`, whose buffers are lent until releaseReceivedTrap. The two calls take from
// the one queue. False (SNMP_MGR_ERROR_NO_TRAP) when none waits, kErrorNoMemory when
// the trap could not be taken for want of memory (it stays first in the queue: see the
// trap event's rule at SnmpMgrTrapListen); `*trap` is then left empty.
bool takeReceivedTrap(ReceivedTrap* trap);

// releaseReceivedTrap hands back what takeReceivedTrap lent and leaves `*trap` empty.
// An empty record is left as it is.
void releaseReceivedTrap(ReceivedTrap* trap);

// The datagrams the trap receiver took from the trap port and dropped, by why, since
// SnmpMgrTrapListen. Each count only grows.
struct TrapDropCounts {
  uint64_t malformed;     // not one well-formed SNMP message, or an SNMPv2c notification
                          // that does not begin with sysUpTime.0 and snmpTrapOID.0
  uint64_t notTrap;       // a well-formed message, but a request or a response
  uint64_t otherVersion;  // a message of another version than 1 and 2c (SNMPv3 among them)
  uint64_t truncated;     // larger than the receive buffer
  uint64_t queueFull;     // a trap past the queue's limits, newer than those waiting
  uint64_t noMemory;      // memory ran out while the trap was checked or queued
};

// trapDropCounts stores the counts as they stand now in `*out`. Safe from any thread.
void trapDropCounts(TrapDropCounts* out);

// SnmpMgrOidToStr stores in `*text` the dotted numeric text of `oid` without a
// leading dot ("1.3.6.1.4.1.121.2.7.0"), NUL-terminated, from the shared allocator.
// False, with `*text` left null, when the text cannot be had.
bool SnmpMgrOidToStr(const AsnObjectIdentifier* oid, char** text);
