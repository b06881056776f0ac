// From a decoded trap message to the records SnmpMgrGetTrap and takeReceivedTrap hand
// over. SNMPv2c traps and informs are translated to the SNMPv1 trap fields as RFC 3584,
// section 3.2, lays down; the Response that acknowledges an inform is made here too.
#include <cstring>
#include <new>

#include "platform/last_error.h"
#include "platform/shared_allocator.h"
#include "platform/snmp/ber.h"
#include "platform/snmp/stack.h"

namespace {

template <size_t N>
bool oidIs(const AsnObjectIdentifier& oid, const uint32_t (&ids)[N]) {
  return oid.idLength == N && std::memcmp(oid.ids, ids, sizeof ids) == 0;
}

// What an SNMPv2 notification carries that the SNMPv1 trap leaves out: Counter64
// (RFC 3584, 3.2) and the exceptions, which stand for a value that is not there.
bool hasNoV1Form(uint8_t tag) {
  switch (tag) {
    case ASN_COUNTER64:
    case SNMP_EXCEPTION_NOSUCHOBJECT:
    case SNMP_EXCEPTION_NOSUCHINSTANCE:
    case SNMP_EXCEPTION_ENDOFMIBVIEW:
      return true;
    default:
      return false;
  }
}

// copyBytes allocates a dynamic copy of the `length` bytes at `bytes` into `*out`.
// False (kErrorNoMemory) when memory ran out.
bool copyBytes(const uint8_t* bytes, uint32_t length, AsnOctetString* out) {
  out->stream = static_cast<uint8_t*>(sharedAlloc(length));
  if (out->stream == nullptr) {
    return false;
  }
  if (length != 0) {
    std::memcpy(out->stream, bytes, length);
  }
  out->length = length;
  out->dynamic = 1;
  return true;
}

// copyIds allocates a copy of `count` sub-identifiers into `*out`. False (kErrorNoMemory)
// when memory ran out.
bool copyIds(const uint32_t* ids, uint32_t count, AsnObjectIdentifier* out) {
  out->ids = static_cast<uint32_t*>(sharedAlloc(sizeof(uint32_t) * count));
  if (out->ids == nullptr) {
    out->idLength = 0;
    return false;
  }
  if (count != 0) {
    std::memcpy(out->ids, ids, sizeof(uint32_t) * count);
  }
  out->idLength = count;
  return true;
}

// keepBindings moves into `*out` the bindings of `*from` that `keep` accepts, in
// order, and releases the others. `*from` is left empty. False (kErrorNoMemory) when memory
// ran out; then everything is released.
template <typename Keep>
bool keepBindings(RFC1157VarBindList* from, RFC1157VarBindList* out, Keep keep) {
  out->list = nullptr;
  out->len = 0;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < from->len; ++i) {
    if (keep(i, from->list[i])) {
      ++kept;
    }
  }
  RFC1157VarBind* list = nullptr;
  if (kept != 0) {
    list = static_cast<RFC1157VarBind*>(sharedAlloc(sizeof(RFC1157VarBind) * kept));
    if (list == nullptr) {
      snmpBindingListRelease(from);
      return false;
    }
  }
  uint32_t at = 0;
  for (uint32_t i = 0; i < from->len; ++i) {
    RFC1157VarBind& binding = from->list[i];
    if (keep(i, binding)) {
      list[at++] = binding;
      // Moved: leave nothing behind for the release below.
      std::memset(&binding, 0, sizeof binding);
      binding.value.asnType = ASN_NULL;
    }
  }
  snmpBindingListRelease(from);
  out->list = list;
  out->len = kept;
  return true;
}

void fromV1(SnmpMessage* message, StackTrap* out) {
  out->enterprise = message->enterprise;
  message->enterprise = {};
  out->agentAddress = message->agentAddress;
  message->agentAddress = {};
  out->genericTrap = message->genericTrap;
  out->specificTrap = message->specificTrap;
  out->timeStamp = message->timeStamp;
  out->variables = message->bindings;
  message->bindings = {};
}

// How an SNMPv2 notification begins: what decides whether it is a trap at all, from
// the decoded records and from a scan alike.
struct NotificationStart {
  uint32_t bindings;
  bool upTimeFirst;     // sysUpTime.0 with a TimeTicks value
  bool trapOidSecond;   // snmpTrapOID.0 with an OBJECT IDENTIFIER value,
  uint32_t trapOidIds;  // of this many sub-identifiers
};

// startsAsTrap says whether a notification that begins so is a trap: RFC 3416, 4.2.6,
// has sysUpTime.0 and snmpTrapOID.0 come first, and the trap's identifier gives at
// least the specific number.
bool startsAsTrap(const NotificationStart& start) {
  return start.bindings >= 2 && start.upTimeFirst && start.trapOidSecond && start.trapOidIds != 0;
}

template <size_t N>
bool nameIs(const SnmpMessageShape::Leading& leading, const uint32_t (&ids)[N]) {
  return berOidIs(BerReader{leading.name, leading.nameLength}, ids, N);
}

// v2Fields translates the SNMPv2c notification `message` from `sender` into the SNMPv1
// fields of `*out` (all but its variables), and stores in `*specific` the specific-trap
// number unsigned, as the trap's identifier has it. False (kErrorBadMessage) when the
// bindings do not start with sysUpTime.0 and snmpTrapOID.0, kErrorNoMemory when memory
// ran out; `*out` may then hold buffers, for its release.
bool v2Fields(const SnmpMessage& message, const UdpEndpoint& sender, StackTrap* out,
              uint32_t* specific) {
  const RFC1157VarBindList& bindings = message.bindings;
  NotificationStart start{bindings.len, false, false, 0};
  if (bindings.len >= 2) {
    const RFC1157VarBind& first = bindings.list[0];
    const RFC1157VarBind& second = bindings.list[1];
    start.upTimeFirst = oidIs(first.name, kSysUpTimeIds) && first.value.asnType == ASN_TIMETICKS;
    start.trapOidSecond =
        oidIs(second.name, kSnmpTrapOidIds) && second.value.asnType == ASN_OBJECTIDENTIFIER;
    start.trapOidIds = start.trapOidSecond ? second.value.object.idLength : 0;
  }
  if (!startsAsTrap(start)) {
    setLastErrorCode(kErrorBadMessage);
    return false;
  }
  out->timeStamp = bindings.list[0].value.ticks;
  const AsnObjectIdentifier& trapOid = bindings.list[1].value.object;

  const AsnObjectIdentifier* trapEnterprise = nullptr;
  const AsnOctetString* trapAddress = nullptr;
  for (uint32_t i = 2; i < bindings.len; ++i) {
    const RFC1157VarBind& binding = bindings.list[i];
    if (trapEnterprise == nullptr && oidIs(binding.name, kSnmpTrapEnterpriseIds) &&
        binding.value.asnType == ASN_OBJECTIDENTIFIER) {
      trapEnterprise = &binding.value.object;
    } else if (trapAddress == nullptr && oidIs(binding.name, kSnmpTrapAddressIds) &&
               binding.value.asnType == ASN_IPADDRESS) {
      trapAddress = &binding.value.address;  // of whatever length came, like agent-addr
    }
  }
  uint8_t senderAddress[4];
  udpEndpointIPv4(sender, senderAddress);
  bool addressed = trapAddress != nullptr
                       ? copyBytes(trapAddress->stream, trapAddress->length, &out->agentAddress)
                       : copyBytes(senderAddress, 4, &out->agentAddress);
  if (!addressed) {
    setLastErrorCode(kErrorNoMemory);
    return false;
  }

  // The six standard traps of SNMPv2-MIB are snmpTraps.1 to snmpTraps.6: generic-trap
  // 0 (coldStart) to 5 (egpNeighborLoss).
  constexpr uint32_t kSnmpTrapsLength = sizeof kSnmpTrapsIds / sizeof kSnmpTrapsIds[0];
  bool standard = trapOid.idLength == kSnmpTrapsLength + 1 &&
                  std::memcmp(trapOid.ids, kSnmpTrapsIds, sizeof kSnmpTrapsIds) == 0 &&
                  trapOid.ids[kSnmpTrapsLength] >= 1 && trapOid.ids[kSnmpTrapsLength] <= 6;
  bool copied = false;
  if (standard) {
    out->genericTrap = static_cast<int32_t>(trapOid.ids[kSnmpTrapsLength] - 1);
    out->specificTrap = 0;
    *specific = 0;
    copied = trapEnterprise != nullptr
                 ? copyIds(trapEnterprise->ids, trapEnterprise->idLength, &out->enterprise)
                 : copyIds(kSnmpTrapsIds, kSnmpTrapsLength, &out->enterprise);
  } else {
    // enterpriseSpecific: the trap's identifier is the enterprise, then 0 (dropped
    // when present), then the specific-trap number.
    out->genericTrap = 6;
    *specific = trapOid.ids[trapOid.idLength - 1];
    out->specificTrap = static_cast<int32_t>(*specific);
    uint32_t length = trapOid.idLength - 1;
    if (length >= 2 && trapOid.ids[length - 1] == 0) {
      --length;
    }
    copied = copyIds(trapOid.ids, length, &out->enterprise);
  }
  if (!copied) {
    setLastErrorCode(kErrorNoMemory);
    return false;
  }
  return true;
}

bool fromV2(SnmpMessage* message, const UdpEndpoint& sender, StackTrap* out) {
  uint32_t specific = 0;
  if (!v2Fields(*message, sender, out, &specific)) {
    return false;
  }
  // The variables: all but sysUpTime.0 and snmpTrapOID.0, without what a v1-to-v2
  // translation adds (RFC 3584, 3.1: snmpTrapAddress.0, snmpTrapCommunity.0,
  // snmpTrapEnterprise.0) and without Counter64 and the exceptions.
  auto keep = [](uint32_t i, const RFC1157VarBind& b) {
    return i >= 2 && !hasNoV1Form(b.value.asnType) && !oidIs(b.name, kSnmpTrapAddressIds) &&
           !oidIs(b.name, kSnmpTrapCommunityIds) && !oidIs(b.name, kSnmpTrapEnterpriseIds);
  };
  if (!keepBindings(&message->bindings, &out->variables, keep)) {
    setLastErrorCode(kErrorNoMemory);
    return false;
  }
  return true;
}

// The identifier of the SNMPv1 trap `message` as RFC 3584, 3.1, forms it into `*out`:
// snmpTraps and generic + 1 for the generic traps 0 to 5, the enterprise, 0 and the
// specific number for 6, nothing for another generic number. False (kErrorNoMemory)
// when memory ran out.
bool v1TrapOid(const SnmpMessage& message, AsnObjectIdentifier* out) {
  constexpr uint32_t kSnmpTrapsLength = sizeof kSnmpTrapsIds / sizeof kSnmpTrapsIds[0];
  *out = {};
  uint32_t ids[kSnmpTrapsLength + 1];
  if (message.genericTrap >= 0 && message.genericTrap <= 5) {
    std::memcpy(ids, kSnmpTrapsIds, sizeof kSnmpTrapsIds);
    ids[kSnmpTrapsLength] = static_cast<uint32_t>(message.genericTrap) + 1;
    return copyIds(ids, kSnmpTrapsLength + 1, out);
  }
  if (message.genericTrap != 6) {
    return true;
  }
  const AsnObjectIdentifier& enterprise = message.enterprise;
  uint32_t length = enterprise.idLength + 2;
  out->ids = static_cast<uint32_t*>(sharedAlloc(sizeof(uint32_t) * length));
  if (out->ids == nullptr) {
    return false;
  }
  if (enterprise.idLength != 0) {
    std::memcpy(out->ids, enterprise.ids, sizeof(uint32_t) * enterprise.idLength);
  }
  out->ids[enterprise.idLength] = 0;
  // The specific-trap number's 32 bits, unsigned as a sub-identifier is.
  out->ids[enterprise.idLength + 1] = static_cast<uint32_t>(message.specificTrap);
  out->idLength = length;
  return true;
}

void takeSender(const UdpEndpoint& sender, ReceivedTrap* out) {
  out->sourceAddressLength = udpEndpointAddress(sender, out->sourceAddress, &out->sourcePort);
}

// The bindings a received trap hands over: all but snmpTrapCommunity.0, the community
// of an SNMPv1 trap that a proxy passed on (RFC 3584, 3.1), which is a password.
bool handedOver(const RFC1157VarBind& binding) {
  return !oidIs(binding.name, kSnmpTrapCommunityIds);
}

// takeFields moves the SNMPv1 fields of `*fields` into `*out`, with `specific` for its
// specific-trap number, and leaves `*fields` without them.
void takeFields(StackTrap* fields, uint32_t specific, ReceivedTrap* out) {
  out->enterprise = fields->enterprise;
  fields->enterprise = {};
  out->agentAddress = fields->agentAddress;
  fields->agentAddress = {};
  out->genericTrap = fields->genericTrap;
  out->specificTrap = specific;
  out->timeStamp = fields->timeStamp;
}

// handOver moves into `*out` the bindings of `*from` from the `first` on that the record
// hands over, and leaves `*from` empty; the list itself moves when it holds nothing
// else. False (kErrorNoMemory) when memory ran out; then everything is released.
bool handOver(RFC1157VarBindList* from, uint32_t first, RFC1157VarBindList* out) {
  bool every = first == 0;
  for (uint32_t i = 0; every && i < from->len; ++i) {
    every = handedOver(from->list[i]);
  }
  if (every) {
    *out = *from;
    *from = {};
    return true;
  }
  auto keep = [first](uint32_t i, const RFC1157VarBind& binding) {
    return i >= first && handedOver(binding);
  };
  if (!keepBindings(from, out, keep)) {
    setLastErrorCode(kErrorNoMemory);
    return false;
  }
  return true;
}

bool receivedFromV1(SnmpMessage* message, ReceivedTrap* out) {
  if (!v1TrapOid(*message, &out->trapOid)) {
    setLastErrorCode(kErrorNoMemory);
    return false;
  }
  StackTrap fields;
  fromV1(message, &fields);
  takeFields(&fields, static_cast<uint32_t>(fields.specificTrap), out);
  return handOver(&fields.variables, 0, &out->bindings);
}

bool receivedFromV2(SnmpMessage* message, const UdpEndpoint& sender, ReceivedTrap* out) {
  StackTrap fields;
  std::memset(&fields, 0, sizeof fields);
  uint32_t specific = 0;
  if (!v2Fields(*message, sender, &fields, &specific)) {
    stackTrapRelease(&fields);
    return false;
  }
  takeFields(&fields, specific, out);
  // snmpTrapOID.0's value moves over; its binding is released with the others.
  AsnAny& trapOid = message->bindings.list[1].value;
  out->trapOid = trapOid.object;
  trapOid.object = {};
  trapOid.asnType = ASN_NULL;
  return handOver(&message->bindings, 2, &out->bindings);
}

}  // namespace

bool receivedTrapFromMessage(SnmpMessage* message, const UdpEndpoint& sender, ReceivedTrap* out) {
  std::memset(out, 0, sizeof *out);
  bool ok = false;
  if (!isTrapPdu(message->version, message->pduType)) {
    setLastErrorCode(kErrorBadMessage);
  } else {
    out->version = message->version;
    out->pduType = message->pduType;
    takeSender(sender, out);
    ok = message->version == SNMP_VERSION_1 ? receivedFromV1(message, out)
                                            : receivedFromV2(message, sender, out);
  }
  snmpMessageRelease(message);
  if (!ok) {
    releaseReceivedTrap(out);
  }
  return ok;
}

void releaseReceivedTrap(ReceivedTrap* trap) {
  if (trap == nullptr) {
    return;
  }
  if (trap->agentAddress.dynamic == 1) {
    sharedFree(trap->agentAddress.stream);
  }
  sharedFree(trap->enterprise.ids);
  sharedFree(trap->trapOid.ids);
  snmpBindingListRelease(&trap->bindings);
  std::memset(trap, 0, sizeof *trap);
}

bool trapFromMessage(SnmpMessage* message, const UdpEndpoint& sender, StackTrap* out) {
  std::memset(out, 0, sizeof *out);
  bool ok = false;
  if (!isTrapPdu(message->version, message->pduType)) {
    setLastErrorCode(kErrorBadMessage);
  } else if (message->version == SNMP_VERSION_1) {
    fromV1(message, out);  // takes the buffers over: nothing to allocate
    ok = true;
  } else {
    ok = fromV2(message, sender, out);
  }
  snmpMessageRelease(message);
  if (!ok) {
    stackTrapRelease(out);
  }
  return ok;
}

bool trapShapeAccepted(const SnmpMessageShape& shape) {
  if (!isTrapPdu(shape.version, shape.pduType)) {
    return false;
  }
  if (shape.version == SNMP_VERSION_1) {
    return true;
  }
  NotificationStart start{shape.bindings, false, false, 0};
  if (shape.bindings >= 2) {
    const SnmpMessageShape::Leading& first = shape.leading[0];
    const SnmpMessageShape::Leading& second = shape.leading[1];
    start.upTimeFirst = nameIs(first, kSysUpTimeIds) && first.valueTag == ASN_TIMETICKS;
    start.trapOidSecond = nameIs(second, kSnmpTrapOidIds) && second.valueTag == ASN_OBJECTIDENTIFIER;
    start.trapOidIds = start.trapOidSecond ? second.objectLength : 0;
  }
  return startsAsTrap(start);
}

bool isTrapPdu(int32_t version, uint8_t pduType) {
  return (version == SNMP_VERSION_1 && pduType == SNMP_PDU_TRAP) ||
         (version == SNMP_VERSION_2C && (pduType == SNMP_PDU_V2TRAP || pduType == SNMP_PDU_INFORM));
}

bool informResponse(const SnmpMessage& message, size_t largest, std::vector<uint8_t>* out) {
  SnmpMessage response = message;  // borrows the inform's buffers; the encoder only reads
  response.version = SNMP_VERSION_2C;
  response.pduType = SNMP_PDU_RESPONSE;
  response.errorStatus = SNMP_ERRORSTATUS_NOERROR;
  response.errorIndex = 0;
  try {
    out->clear();
    if (snmpMessageEncode(response, out) && out->size() <= largest) {
      return true;
    }
    // The bindings grew past what can be sent back (an agent's lenient forms are
    // written in their canonical, longer form): tooBig, with no bindings.
    response.errorStatus = SNMP_ERRORSTATUS_TOOBIG;
    response.bindings.list = nullptr;
    response.bindings.len = 0;
    out->clear();
    if (!snmpMessageEncode(response, out)) {
      return false;
    }
    if (out->size() > largest) {  // a community too long to send back
      setLastErrorCode(kErrorInvalidArgument);
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    setLastErrorCode(kErrorNoMemory);
    return false;
  }
}

void stackTrapRelease(StackTrap* trap) {
  if (trap->agentAddress.dynamic == 1) {
    sharedFree(trap->agentAddress.stream);
  }
  sharedFree(trap->enterprise.ids);
  snmpBindingListRelease(&trap->variables);
  std::memset(trap, 0, sizeof *trap);
}
