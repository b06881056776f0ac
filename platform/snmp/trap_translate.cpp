// From a decoded trap message to the record SnmpMgrGetTrap hands over. SNMPv2c traps
// are translated to the SNMPv1 trap fields as RFC 3584, section 3.2, lays down.
#include <cstring>

#include "platform/last_error.h"
#include "platform/shared_allocator.h"
#include "platform/snmp/stack.h"

namespace {

template <size_t N>
bool oidIs(const AsnObjectIdentifier& oid, const uint32_t (&ids)[N]) {
  return oid.idLength == N && std::memcmp(oid.ids, ids, sizeof ids) == 0;
}

// SNMPv1 can carry only the values of its own SMI.
bool isV1Value(uint8_t tag) {
  switch (tag) {
    case ASN_INTEGER:
    case ASN_OCTETSTRING:
    case ASN_NULL:
    case ASN_OBJECTIDENTIFIER:
    case ASN_IPADDRESS:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_OPAQUE:
      return true;
    default:
      return false;
  }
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

bool fromV1(SnmpMessage* message, StackTrap* out) {
  out->enterprise = message->enterprise;
  message->enterprise = {};
  std::memcpy(out->agentAddress, message->agentAddress, 4);
  out->genericTrap = message->genericTrap;
  out->specificTrap = message->specificTrap;
  out->timeStamp = message->timeStamp;
  return keepBindings(&message->bindings, &out->variables,
                      [](uint32_t, const RFC1157VarBind& b) { return isV1Value(b.value.asnType); });
}

bool fromV2(SnmpMessage* message, const UdpEndpoint& sender, StackTrap* out) {
  RFC1157VarBindList& bindings = message->bindings;
  // RFC 3416, 4.2.6: sysUpTime.0 and snmpTrapOID.0 come first.
  if (bindings.len < 2 || !oidIs(bindings.list[0].name, kSysUpTimeIds) ||
      bindings.list[0].value.asnType != ASN_TIMETICKS ||
      !oidIs(bindings.list[1].name, kSnmpTrapOidIds) ||
      bindings.list[1].value.asnType != ASN_OBJECTIDENTIFIER) {
    setLastErrorCode(kErrorBadMessage);
    return false;
  }
  out->timeStamp = bindings.list[0].value.ticks;
  const AsnObjectIdentifier& trapOid = bindings.list[1].value.object;

  const AsnObjectIdentifier* trapEnterprise = nullptr;
  bool haveAddress = false;
  for (uint32_t i = 2; i < bindings.len; ++i) {
    const RFC1157VarBind& binding = bindings.list[i];
    if (trapEnterprise == nullptr && oidIs(binding.name, kSnmpTrapEnterpriseIds) &&
        binding.value.asnType == ASN_OBJECTIDENTIFIER) {
      trapEnterprise = &binding.value.object;
    } else if (!haveAddress && oidIs(binding.name, kSnmpTrapAddressIds) &&
               binding.value.asnType == ASN_IPADDRESS && binding.value.address.length == 4 &&
               binding.value.address.stream != nullptr) {
      std::memcpy(out->agentAddress, binding.value.address.stream, 4);
      haveAddress = true;
    }
  }
  if (!haveAddress) {
    udpEndpointIPv4(sender, out->agentAddress);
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
    copied = trapEnterprise != nullptr
                 ? copyIds(trapEnterprise->ids, trapEnterprise->idLength, &out->enterprise)
                 : copyIds(kSnmpTrapsIds, kSnmpTrapsLength, &out->enterprise);
  } else if (trapOid.idLength == 0) {
    setLastErrorCode(kErrorBadMessage);
    return false;
  } else {
    // enterpriseSpecific: the trap's identifier is the enterprise, then 0 (dropped
    // when present), then the specific-trap number.
    out->genericTrap = 6;
    out->specificTrap = static_cast<int32_t>(trapOid.ids[trapOid.idLength - 1]);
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

  // The variables: all but sysUpTime.0 and snmpTrapOID.0, without what a v1-to-v2
  // translation adds (RFC 3584, 3.1: snmpTrapAddress.0, snmpTrapCommunity.0,
  // snmpTrapEnterprise.0) and without values SNMPv1 cannot carry.
  auto keep = [](uint32_t i, const RFC1157VarBind& b) {
    return i >= 2 && isV1Value(b.value.asnType) && !oidIs(b.name, kSnmpTrapAddressIds) &&
           !oidIs(b.name, kSnmpTrapCommunityIds) && !oidIs(b.name, kSnmpTrapEnterpriseIds);
  };
  if (!keepBindings(&message->bindings, &out->variables, keep)) {
    setLastErrorCode(kErrorNoMemory);
    return false;
  }
  return true;
}

}  // namespace

bool trapFromMessage(SnmpMessage* message, const UdpEndpoint& sender, StackTrap* out) {
  std::memset(out, 0, sizeof *out);
  bool ok = false;
  if (message->version == SNMP_VERSION_1 && message->pduType == SNMP_PDU_TRAP) {
    ok = fromV1(message, out);
    if (!ok) {
      setLastErrorCode(kErrorNoMemory);
    }
  } else if (message->version == SNMP_VERSION_2C && message->pduType == SNMP_PDU_V2TRAP) {
    ok = fromV2(message, sender, out);
  } else {
    setLastErrorCode(kErrorBadMessage);
  }
  snmpMessageRelease(message);
  if (!ok) {
    stackTrapRelease(out);
  }
  return ok;
}

void stackTrapRelease(StackTrap* trap) {
  sharedFree(trap->enterprise.ids);
  snmpBindingListRelease(&trap->variables);
  std::memset(trap, 0, sizeof *trap);
}
