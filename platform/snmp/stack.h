// Internals of the SNMP manager stack, shared by its source files and its tests. The
// programs use snmp_manager.h only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/net/udp.h"
#include "platform/snmp/codec.h"
#include "platform/snmp_manager.h"
#include "platform/snmp_records.h"

// One trap in the form SnmpMgrGetTrap hands over. Its buffers come from the shared
// allocator and belong to the record.
struct StackTrap {
  AsnObjectIdentifier enterprise;
  AsnOctetString agentAddress;  // dynamic; 4 octets unless the agent sent another length
  int32_t genericTrap;
  int32_t specificTrap;
  uint32_t timeStamp;
  RFC1157VarBindList variables;
};

// The identifiers the SNMPv2c trap translation works with.
inline constexpr uint32_t kSysUpTimeIds[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
inline constexpr uint32_t kSnmpTrapOidIds[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
inline constexpr uint32_t kSnmpTrapEnterpriseIds[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0};
inline constexpr uint32_t kSnmpTrapsIds[] = {1, 3, 6, 1, 6, 3, 1, 1, 5};
inline constexpr uint32_t kSnmpTrapAddressIds[] = {1, 3, 6, 1, 6, 3, 18, 1, 3, 0};
inline constexpr uint32_t kSnmpTrapCommunityIds[] = {1, 3, 6, 1, 6, 3, 18, 1, 4, 0};

// trapFromMessage turns the decoded `*message`, which came from `sender`, into `*out`.
// An SNMPv1 Trap-PDU (version 0) is taken as it is, every binding kept. An
// SNMPv2-Trap-PDU or InformRequest (version 1) is translated to the SNMPv1 fields
// (RFC 3584, 3.2): bindings of Counter64, which SNMPv1 cannot carry, are dropped from
// the variables, and so are the exceptions noSuchObject, noSuchInstance and
// endOfMibView, which carry no value; every other binding is kept. Either way the
// message's buffers are taken over or released, and `*message` is left zeroed. False
// (kErrorBadMessage), with `*out` zeroed, when the message is not a trap, or is an
// SNMPv2 notification that does not start with sysUpTime.0 and snmpTrapOID.0;
// kErrorNoMemory when memory ran out.
bool trapFromMessage(SnmpMessage* message, const UdpEndpoint& sender, StackTrap* out);

// receivedTrapFromMessage turns the decoded `*message`, which came from `sender`, into
// `*out` (snmp_manager.h), all but its receive time: the SNMPv1 fields as
// trapFromMessage gives them, the trap's identifier and every binding. The message's
// buffers are taken over or released, and `*message` is left zeroed. False, with `*out`
// zeroed, as trapFromMessage fails.
bool receivedTrapFromMessage(SnmpMessage* message, const UdpEndpoint& sender, ReceivedTrap* out);

// trapShapeAccepted says whether the message that snmpMessageScan described as `shape`
// is one trapFromMessage takes, but for want of memory: the same rules, applied to
// what the scan found.
bool trapShapeAccepted(const SnmpMessageShape& shape);

// stackTrapRelease releases every buffer of `*trap` and leaves it zeroed.
void stackTrapRelease(StackTrap* trap);

// The trap queue's limits: at most this many traps, holding at most this many bytes
// (as their queue entries count them), wait at once. Past either, newer traps are dropped
// and counted.
inline constexpr size_t kTrapQueueMaxTraps = 262144;
inline constexpr size_t kTrapQueueMaxBytes = size_t{256} << 20;

// The receive buffer the trap socket asks for (on Linux SO_RCVBUFFORCE where permitted,
// else SO_RCVBUF up to the system's limit; Windows grants what is asked).
inline constexpr int kTrapReceiveBuffer = 32 << 20;

// trapQueueSetLimits replaces the queue's limits (for tests); traps already waiting
// stay.
void trapQueueSetLimits(size_t maxTraps, size_t maxBytes);

// trapQueueLength is the number of traps waiting now.
size_t trapQueueLength();

// trapQueueDropped is the number of traps dropped so far because the queue was full
// (the queueFull count of trapDropCounts).
uint64_t trapQueueDropped();

// isTrapPdu says whether a message of `version` and `pduType` is a notification the
// receiver takes: an SNMPv1 Trap, an SNMPv2-Trap-PDU or an InformRequest.
bool isTrapPdu(int32_t version, uint8_t pduType);

// informResponse encodes into `*out` the Response that acknowledges the decoded
// InformRequest `message` (RFC 3416, 4.2.7): version 2c, the inform's community,
// request-id and bindings, error-status and error-index 0. When that Response would
// be longer than `largest` octets (the largest datagram to the inform's sender), or
// cannot be encoded, it is one with error-status tooBig and no bindings instead, as
// the RFC asks, so that the sender stops sending the inform again. False
// (kErrorNoMemory, or kErrorInvalidArgument) when neither can be encoded.
bool informResponse(const SnmpMessage& message, size_t largest, std::vector<uint8_t>* out);

// trapListenPort is the UDP port the trap socket is bound to, 0 before a successful
// SnmpMgrTrapListen. PELLAMY_TRAP_PORT=0 lets the system pick a free port, read back
// here.
uint16_t trapListenPort();

// trapReceiveBufferBytes is the receive buffer the system granted the trap socket (as
// SO_RCVBUF reports it), 0 before a successful SnmpMgrTrapListen.
int trapReceiveBufferBytes();
