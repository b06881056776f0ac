// SNMP messages over BER. The structure of SNMPv1 and SNMPv2c messages is fixed, so
// decoding follows it field by field with bounded readers; nothing recurses.
//
//   Message ::= SEQUENCE { version INTEGER, community OCTET STRING, data PDU }
//   PDU     ::= [tag] { request-id, error-status, error-index INTEGER, VarBindList }
//   Trap    ::= [4] { enterprise OID, agent-addr IpAddress, generic-trap INTEGER,
//                     specific-trap INTEGER, time-stamp TimeTicks, VarBindList }
//   VarBindList ::= SEQUENCE OF SEQUENCE { name OID, value ANY }
#include "platform/snmp/codec.h"

#include <cstring>

#include "platform/last_error.h"
#include "platform/shared_allocator.h"
#include "platform/snmp/ber.h"

namespace {

constexpr uint8_t kSequence = 0x30;
// The constructed bit of a tag, which no value from the wire has: the wide numbers are
// held under the constructed form of their own tag.
constexpr uint8_t kConstructed = 0x20;

bool isV1Pdu(uint8_t type) {
  return type == SNMP_PDU_GET || type == SNMP_PDU_GETNEXT || type == SNMP_PDU_RESPONSE ||
         type == SNMP_PDU_SET || type == SNMP_PDU_TRAP;
}

// The PDUs decoded: those of SNMPv1, and in SNMPv2c the two notifications.
bool pduFitsVersion(int32_t version, uint8_t type) {
  if (version == SNMP_VERSION_1) {
    return isV1Pdu(type);
  }
  return version == SNMP_VERSION_2C && (type == SNMP_PDU_V2TRAP || type == SNMP_PDU_INFORM);
}

// The PDUs encoded: those decoded, and the Response that answers an inform.
bool pduEncodable(int32_t version, uint8_t type) {
  return pduFitsVersion(version, type) || (version == SNMP_VERSION_2C && type == SNMP_PDU_RESPONSE);
}

// A value the encoder can write as one primitive element with a tag of one octet.
bool primitiveTag(uint8_t tag) {
  return (tag & 0x20) == 0 && (tag & 0x1F) != 0x1F;
}

// ---- decoding ----

// One decoding: into records, or, with `shape` set, a scan that checks every rule
// alike and keeps nothing (no allocation, nothing written but to scratch records).
struct Decoder {
  int32_t version;
  bool canonical;
  uint32_t error;  // kErrorBadMessage or kErrorNoMemory once something failed
  SnmpMessageShape* shape;
};

bool fail(Decoder* d, uint32_t error) {
  if (d->error == 0) {
    d->error = error;
  }
  return false;
}

bool readElement(Decoder* d, BerReader* in, uint8_t tag, BerReader* contents) {
  bool minimal = true;
  if (!berReadTagged(in, tag, contents, &minimal)) {
    return fail(d, kErrorBadMessage);
  }
  d->canonical = d->canonical && minimal;
  return true;
}

bool readInt32(Decoder* d, BerReader* in, int32_t* value) {
  BerReader contents{};
  bool minimal = true;
  if (!readElement(d, in, ASN_INTEGER, &contents) || !berParseInt32(contents, value, &minimal)) {
    return fail(d, kErrorBadMessage);
  }
  d->canonical = d->canonical && minimal;
  return true;
}

bool readUint32(Decoder* d, const BerReader& contents, uint32_t* value) {
  bool minimal = true;
  if (!berParseUint32(contents, value, &minimal)) {
    return fail(d, kErrorBadMessage);
  }
  d->canonical = d->canonical && minimal;
  return true;
}

// copyBytes gives `*out` a dynamic copy of `contents`; a scan keeps none.
bool copyBytes(Decoder* d, const BerReader& contents, AsnOctetString* out) {
  if (d->shape != nullptr) {
    return true;
  }
  auto* stream = static_cast<uint8_t*>(sharedAlloc(contents.len));
  if (stream == nullptr) {
    return fail(d, kErrorNoMemory);
  }
  if (contents.len != 0) {
    std::memcpy(stream, contents.data, contents.len);
  }
  out->stream = stream;
  out->length = static_cast<uint32_t>(contents.len);
  out->dynamic = 1;
  return true;
}

bool parseOid(Decoder* d, const BerReader& contents, AsnObjectIdentifier* out) {
  uint32_t arcs = 0;
  if (!berCountOidArcs(contents, &arcs)) {
    return fail(d, kErrorBadMessage);
  }
  if (d->shape != nullptr) {
    out->idLength = arcs;  // a scan keeps the count only
    return true;
  }
  // arcs is at most one more than the contents' octets.
  auto* ids = static_cast<uint32_t*>(sharedAlloc(sizeof(uint32_t) * arcs));
  if (ids == nullptr) {
    return fail(d, kErrorNoMemory);
  }
  berParseOid(contents, ids);
  out->ids = ids;
  out->idLength = arcs;
  return true;
}

bool readOid(Decoder* d, BerReader* in, AsnObjectIdentifier* out) {
  BerReader contents{};
  return readElement(d, in, ASN_OBJECTIDENTIFIER, &contents) && parseOid(d, contents, out);
}

// readSpecificTrap reads a Trap's specific-trap. It is an INTEGER, but it stands for
// the last sub-identifier of the trap's SNMPv2 identifier (RFC 3584, 3.1), so values
// from 2^31 to 2^32 - 1, sent in five octets, are taken too: `*value` then holds their
// 32 bits, which the encoder writes back as the negative number of the same bits.
bool readSpecificTrap(Decoder* d, BerReader* in, int32_t* value) {
  BerReader contents{};
  if (!readElement(d, in, ASN_INTEGER, &contents)) {
    return false;
  }
  bool minimal = true;
  if (berParseInt32(contents, value, &minimal)) {
    d->canonical = d->canonical && minimal;
    return true;
  }
  size_t significant = berSignificantOctets(contents);
  const uint8_t* p = contents.data + (contents.len - significant);
  if (significant != 5 || p[0] != 0x00) {
    return fail(d, kErrorBadMessage);  // negative below -2^31, or past 2^32 - 1
  }
  *value = static_cast<int32_t>(uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 |
                                uint32_t{p[4]});
  d->canonical = false;
  return true;
}

bool readValue(Decoder* d, BerReader* in, AsnAny* out) {
  uint8_t tag = 0;
  BerReader contents{};
  bool minimal = true;
  if (!berReadElement(in, &tag, &contents, &minimal) || !primitiveTag(tag)) {
    return fail(d, kErrorBadMessage);  // a constructed value never stands for a variable
  }
  d->canonical = d->canonical && minimal;
  switch (tag) {
    case ASN_INTEGER:
      if (contents.len == 0) {
        return fail(d, kErrorBadMessage);
      }
      if (!berParseInt32(contents, &out->integer, &minimal)) {
        // Too wide for the record's number: kept as the octets that came.
        if (!copyBytes(d, contents, &out->octets)) {
          return false;
        }
        out->asnType = ASN_INTEGER_WIDE;
        return true;
      }
      d->canonical = d->canonical && minimal;
      break;
    case ASN_NULL:
      if (contents.len != 0) {
        return fail(d, kErrorBadMessage);
      }
      break;
    case ASN_OBJECTIDENTIFIER:
      // An identifier of no octets, which lenient agents send for "none", is kept empty.
      if (contents.len != 0 && !parseOid(d, contents, &out->object)) {
        return false;
      }
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      if (contents.len == 0) {
        return fail(d, kErrorBadMessage);
      }
      // counter, gauge and ticks share the union's storage.
      if (!berParseUint32(contents, &out->counter, &minimal)) {
        // Past 32 bits: kept as the octets that came, as a wide INTEGER is.
        if (!copyBytes(d, contents, &out->octets)) {
          return false;
        }
        out->asnType = static_cast<uint8_t>(tag | kConstructed);
        return true;
      }
      d->canonical = d->canonical && minimal;
      break;
    default:
      // OCTET STRING, IpAddress (of any length) and Opaque, and every tag outside the
      // SMI's table, with the octets that came.
      if (!copyBytes(d, contents, &out->octets)) {
        return false;
      }
      break;
  }
  out->asnType = tag;
  return true;
}

// scanBindings checks the bindings of `list` as readBindings reads them, each into a
// scratch record, counting them as it goes (readBindings counts them first, to size the
// array), and notes in the shape what the first two hold.
bool scanBindings(Decoder* d, BerReader list) {
  uint32_t i = 0;
  for (; list.len != 0; ++i) {
    BerReader binding{};
    BerReader name{};
    RFC1157VarBind scratch{};
    if (!readElement(d, &list, kSequence, &binding) ||
        !readElement(d, &binding, ASN_OBJECTIDENTIFIER, &name) ||
        !parseOid(d, name, &scratch.name) || !readValue(d, &binding, &scratch.value)) {
      return false;
    }
    if (binding.len != 0) {
      return fail(d, kErrorBadMessage);
    }
    if (i < 2) {
      SnmpMessageShape::Leading& leading = d->shape->leading[i];
      leading.name = name.data;
      leading.nameLength = name.len;
      leading.valueTag = scratch.value.asnType;
      leading.objectLength =
          scratch.value.asnType == ASN_OBJECTIDENTIFIER ? scratch.value.object.idLength : 0;
    }
  }
  d->shape->bindings = i;
  return true;
}

bool readBindings(Decoder* d, BerReader* in, RFC1157VarBindList* out) {
  BerReader list{};
  if (!readElement(d, in, kSequence, &list)) {
    return false;
  }
  if (d->shape != nullptr) {
    return scanBindings(d, list);
  }
  // Count the bindings before allocating: each one is at least a two-octet header
  // inside the list, so the array stays in proportion to the datagram.
  uint32_t count = 0;
  for (BerReader scan = list; scan.len != 0; ++count) {
    BerReader ignored{};
    if (!berReadTagged(&scan, kSequence, &ignored, nullptr)) {
      return fail(d, kErrorBadMessage);
    }
  }
  if (count == 0) {
    return true;
  }
  auto* bindings = static_cast<RFC1157VarBind*>(sharedAlloc(sizeof(RFC1157VarBind) * count));
  if (bindings == nullptr) {
    return fail(d, kErrorNoMemory);
  }
  // Zero-filled: the bindings not yet read own nothing, so a failure part way can
  // release the whole array.
  out->list = bindings;
  out->len = count;
  for (uint32_t i = 0; i < count; ++i) {
    BerReader binding{};
    if (!readElement(d, &list, kSequence, &binding) || !readOid(d, &binding, &bindings[i].name) ||
        !readValue(d, &binding, &bindings[i].value)) {
      return false;
    }
    if (binding.len != 0) {
      return fail(d, kErrorBadMessage);
    }
  }
  return true;
}

bool readMessage(Decoder* d, BerReader* in, SnmpMessage* out) {
  BerReader message{};
  if (!readElement(d, in, kSequence, &message) || in->len != 0) {
    return fail(d, kErrorBadMessage);
  }
  if (!readInt32(d, &message, &out->version)) {
    return false;
  }
  if (out->version != SNMP_VERSION_1 && out->version != SNMP_VERSION_2C) {
    return fail(d, kErrorBadMessage);
  }
  d->version = out->version;
  BerReader community{};
  if (!readElement(d, &message, ASN_OCTETSTRING, &community) ||
      !copyBytes(d, community, &out->community)) {
    return false;
  }
  uint8_t type = 0;
  BerReader pdu{};
  bool minimal = true;
  if (!berReadElement(&message, &type, &pdu, &minimal) || !pduFitsVersion(out->version, type) ||
      message.len != 0) {
    return fail(d, kErrorBadMessage);
  }
  d->canonical = d->canonical && minimal;
  out->pduType = type;
  if (type == SNMP_PDU_TRAP) {
    BerReader address{};
    BerReader ticks{};
    // The agent address is kept whatever its length; the programs show what is there.
    if (!readOid(d, &pdu, &out->enterprise) || !readElement(d, &pdu, ASN_IPADDRESS, &address) ||
        !copyBytes(d, address, &out->agentAddress)) {
      return false;
    }
    if (!readInt32(d, &pdu, &out->genericTrap) || !readSpecificTrap(d, &pdu, &out->specificTrap) ||
        !readElement(d, &pdu, ASN_TIMETICKS, &ticks) || !readUint32(d, ticks, &out->timeStamp)) {
      return false;
    }
  } else if (!readInt32(d, &pdu, &out->requestId) || !readInt32(d, &pdu, &out->errorStatus) ||
             !readInt32(d, &pdu, &out->errorIndex)) {
    return false;
  }
  if (!readBindings(d, &pdu, &out->bindings)) {
    return false;
  }
  if (pdu.len != 0) {
    return fail(d, kErrorBadMessage);
  }
  return true;
}

// ---- encoding ----

bool bytesUsable(const AsnOctetString& s) {
  return s.stream != nullptr || s.length == 0;
}

bool writeValue(BerWriter* w, const AsnAny& value) {
  switch (value.asnType) {
    case ASN_INTEGER:
      berWriteInt32(w, ASN_INTEGER, value.integer);
      return true;
    case ASN_INTEGER_WIDE:
      if (!bytesUsable(value.octets) || value.octets.length == 0) {
        return false;
      }
      berWriteBytes(w, ASN_INTEGER, value.octets.stream, value.octets.length);
      return true;
    case ASN_NULL:
      berWriteHeader(w, ASN_NULL, 0);
      return true;
    case ASN_OBJECTIDENTIFIER:
      if (value.object.idLength == 0) {
        berWriteHeader(w, ASN_OBJECTIDENTIFIER, 0);  // the empty value, as it came
        return true;
      }
      if (!berOidEncodable(value.object.ids, value.object.idLength)) {
        return false;
      }
      berWriteOid(w, value.object.ids, value.object.idLength);
      return true;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      berWriteUint64(w, value.asnType, value.counter);
      return true;
    case ASN_COUNTER_WIDE:
    case ASN_GAUGE_WIDE:
    case ASN_TIMETICKS_WIDE:
      if (!bytesUsable(value.octets) || value.octets.length == 0) {
        return false;
      }
      berWriteBytes(w, static_cast<uint8_t>(value.asnType & ~kConstructed), value.octets.stream,
                    value.octets.length);
      return true;
    default:
      // OCTET STRING, IpAddress, Opaque and every other tag: the bytes as they are.
      if (!primitiveTag(value.asnType) || !bytesUsable(value.octets)) {
        return false;
      }
      berWriteBytes(w, value.asnType, value.octets.stream, value.octets.length);
      return true;
  }
}

bool writeMessage(BerWriter* w, const SnmpMessage& m) {
  if (!pduEncodable(m.version, m.pduType) || !bytesUsable(m.community) ||
      (m.bindings.list == nullptr && m.bindings.len != 0)) {
    return false;
  }
  size_t message = berBeginConstructed(w, kSequence);
  berWriteInt32(w, ASN_INTEGER, m.version);
  berWriteBytes(w, ASN_OCTETSTRING, m.community.stream, m.community.length);
  size_t pdu = berBeginConstructed(w, m.pduType);
  if (m.pduType == SNMP_PDU_TRAP) {
    if (!berOidEncodable(m.enterprise.ids, m.enterprise.idLength)) {
      return false;
    }
    if (!bytesUsable(m.agentAddress)) {
      return false;
    }
    berWriteOid(w, m.enterprise.ids, m.enterprise.idLength);
    berWriteBytes(w, ASN_IPADDRESS, m.agentAddress.stream, m.agentAddress.length);
    berWriteInt32(w, ASN_INTEGER, m.genericTrap);
    berWriteInt32(w, ASN_INTEGER, m.specificTrap);
    berWriteUint64(w, ASN_TIMETICKS, m.timeStamp);
  } else {
    berWriteInt32(w, ASN_INTEGER, m.requestId);
    berWriteInt32(w, ASN_INTEGER, m.errorStatus);
    berWriteInt32(w, ASN_INTEGER, m.errorIndex);
  }
  size_t list = berBeginConstructed(w, kSequence);
  for (uint32_t i = 0; i < m.bindings.len; ++i) {
    const RFC1157VarBind& binding = m.bindings.list[i];
    if (!berOidEncodable(binding.name.ids, binding.name.idLength)) {
      return false;
    }
    size_t entry = berBeginConstructed(w, kSequence);
    berWriteOid(w, binding.name.ids, binding.name.idLength);
    if (!writeValue(w, binding.value)) {
      return false;
    }
    berEndConstructed(w, entry);
    // Stop early rather than build a huge buffer that is refused anyway.
    if (w->out->size() > SNMP_MAX_MESSAGE) {
      return false;
    }
  }
  berEndConstructed(w, list);
  berEndConstructed(w, pdu);
  berEndConstructed(w, message);
  return w->out->size() <= SNMP_MAX_MESSAGE;
}

}  // namespace

bool snmpMessageEncode(const SnmpMessage& message, std::vector<uint8_t>* out) {
  std::vector<uint8_t> bytes;
  BerWriter w{&bytes};
  if (!writeMessage(&w, message)) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  out->insert(out->end(), bytes.begin(), bytes.end());
  return true;
}

bool snmpMessageDecodeCanonical(const uint8_t* data, size_t size, SnmpMessage* out,
                                bool* canonical) {
  std::memset(out, 0, sizeof *out);
  Decoder d{SNMP_VERSION_1, true, 0, nullptr};
  if (data == nullptr || size > SNMP_MAX_MESSAGE) {
    fail(&d, kErrorBadMessage);
  } else {
    BerReader in = berReaderInit(data, size);
    if (readMessage(&d, &in, out)) {
      *canonical = d.canonical;
      return true;
    }
  }
  snmpMessageRelease(out);
  setLastErrorCode(d.error != 0 ? d.error : kErrorBadMessage);
  return false;
}

bool snmpMessageDecode(const uint8_t* data, size_t size, SnmpMessage* out) {
  bool canonical = false;
  return snmpMessageDecodeCanonical(data, size, out, &canonical);
}

bool snmpMessageScan(const uint8_t* data, size_t size, SnmpMessageShape* out) {
  std::memset(out, 0, sizeof *out);
  SnmpMessageShape shape{};
  Decoder d{SNMP_VERSION_1, true, 0, &shape};
  // The message's fields go to scratch records that own nothing.
  SnmpMessage scratch{};
  BerReader in = berReaderInit(data, size);
  if (data == nullptr || size > SNMP_MAX_MESSAGE || !readMessage(&d, &in, &scratch)) {
    setLastErrorCode(kErrorBadMessage);
    return false;
  }
  shape.version = scratch.version;
  shape.pduType = scratch.pduType;
  *out = shape;
  return true;
}

bool snmpMessagePeek(const uint8_t* data, size_t size, int32_t* version, uint8_t* pduType) {
  if (data == nullptr) {
    return false;
  }
  BerReader in = berReaderInit(data, size);
  BerReader message{};
  BerReader number{};
  int32_t value = 0;
  bool minimal = true;
  if (!berReadTagged(&in, kSequence, &message, nullptr) ||
      !berReadTagged(&message, ASN_INTEGER, &number, nullptr) ||
      !berParseInt32(number, &value, &minimal)) {
    return false;
  }
  *version = value;
  *pduType = 0;
  BerReader community{};
  BerReader pdu{};
  uint8_t tag = 0;
  if (berReadTagged(&message, ASN_OCTETSTRING, &community, nullptr) &&
      berReadElement(&message, &tag, &pdu, nullptr)) {
    *pduType = tag;
  }
  return true;
}

void snmpBindingRelease(RFC1157VarBind* binding) {
  sharedFree(binding->name.ids);
  binding->name.ids = nullptr;
  binding->name.idLength = 0;
  AsnAny& value = binding->value;
  switch (value.asnType) {
    case ASN_INTEGER:
    case ASN_NULL:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      break;  // nothing outside the record
    case ASN_OBJECTIDENTIFIER:
      sharedFree(value.object.ids);
      value.object.ids = nullptr;
      value.object.idLength = 0;
      break;
    default:
      // OCTET STRING, IpAddress, Opaque and every value held by tag and bytes share the
      // layout of AsnOctetString.
      if (value.octets.dynamic == 1) {
        sharedFree(value.octets.stream);
      }
      break;
  }
  value.asnType = ASN_NULL;
}

void snmpBindingListRelease(RFC1157VarBindList* list) {
  if (list->list != nullptr) {
    for (uint32_t i = 0; i < list->len; ++i) {
      snmpBindingRelease(&list->list[i]);
    }
  }
  sharedFree(list->list);
  list->list = nullptr;
  list->len = 0;
}

void snmpMessageRelease(SnmpMessage* message) {
  if (message->community.dynamic == 1) {
    sharedFree(message->community.stream);
  }
  if (message->agentAddress.dynamic == 1) {
    sharedFree(message->agentAddress.stream);
  }
  sharedFree(message->enterprise.ids);
  snmpBindingListRelease(&message->bindings);
  std::memset(message, 0, sizeof *message);
}
