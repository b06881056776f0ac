// SNMPv1 values as the manager interface hands them over and takes them back
// (RFC 1155 SMI types). Plain records: every pointer reaches a buffer from the
// shared allocator (shared_allocator.h), owned by the record that points to it.
#pragma once

#include <cstdint>

// BER tags of the SNMPv1 SMI (RFC 1155): universal 2, 4, 5, 6 and application 0 to 4.
inline constexpr uint8_t ASN_INTEGER = 0x02;
inline constexpr uint8_t ASN_OCTETSTRING = 0x04;
inline constexpr uint8_t ASN_NULL = 0x05;
inline constexpr uint8_t ASN_OBJECTIDENTIFIER = 0x06;
inline constexpr uint8_t ASN_IPADDRESS = 0x40;
inline constexpr uint8_t ASN_COUNTER = 0x41;
inline constexpr uint8_t ASN_GAUGE = 0x42;
inline constexpr uint8_t ASN_TIMETICKS = 0x43;
inline constexpr uint8_t ASN_OPAQUE = 0x44;

// An INTEGER whose value does not fit 32 bits (RFC 1155 sets INTEGER no bound): the
// binding keeps the element's content octets, two's complement, most significant
// first. The tag is the constructed form of INTEGER, which no value kept from the
// wire can have, so it is never mistaken for a tag an agent sent.
inline constexpr uint8_t ASN_INTEGER_WIDE = 0x22;

// A Counter, Gauge or TimeTicks whose value does not fit 32 bits, as lenient agents send
// them: held like ASN_INTEGER_WIDE, as the element's content octets (an unsigned
// number, most significant first), under the constructed form of the value's own tag.
inline constexpr uint8_t ASN_COUNTER_WIDE = 0x61;
inline constexpr uint8_t ASN_GAUGE_WIDE = 0x62;
inline constexpr uint8_t ASN_TIMETICKS_WIDE = 0x63;

// PDU tags of RFC 1157 (context-specific, constructed).
inline constexpr uint8_t SNMP_PDU_GETNEXT = 0xA1;
inline constexpr uint8_t SNMP_PDU_RESPONSE = 0xA2;
inline constexpr uint8_t SNMP_PDU_SET = 0xA3;
inline constexpr uint8_t SNMP_PDU_TRAP = 0xA4;
// The notifications of SNMPv2c (RFC 3416) that the trap receiver takes beside it.
inline constexpr uint8_t SNMP_PDU_INFORM = 0xA6;
inline constexpr uint8_t SNMP_PDU_V2TRAP = 0xA7;

// Values of SNMPv2 that the records hold by tag and content octets (see AsnAny):
// Counter64 (SNMPv2 SMI), which has no SNMPv1 form, and the exceptions of RFC 3416,
// which stand for a value that is not there (and carry no octets from a well-behaved
// agent).
inline constexpr uint8_t ASN_COUNTER64 = 0x46;
inline constexpr uint8_t SNMP_EXCEPTION_NOSUCHOBJECT = 0x80;
inline constexpr uint8_t SNMP_EXCEPTION_NOSUCHINSTANCE = 0x81;
inline constexpr uint8_t SNMP_EXCEPTION_ENDOFMIBVIEW = 0x82;

// error-status values of RFC 1157.
inline constexpr int32_t SNMP_ERRORSTATUS_NOERROR = 0;
inline constexpr int32_t SNMP_ERRORSTATUS_TOOBIG = 1;
inline constexpr int32_t SNMP_ERRORSTATUS_NOSUCHNAME = 2;
inline constexpr int32_t SNMP_ERRORSTATUS_BADVALUE = 3;
inline constexpr int32_t SNMP_ERRORSTATUS_READONLY = 4;
inline constexpr int32_t SNMP_ERRORSTATUS_GENERR = 5;

struct AsnObjectIdentifier {
  uint32_t idLength;  // number of sub-identifiers
  uint32_t* ids;      // idLength sub-identifiers; null when empty
};

struct AsnOctetString {
  uint8_t* stream;   // the bytes
  uint32_t length;   // number of bytes
  uint32_t dynamic;  // 1 when stream was allocated for this record and goes with it
};

// One value; asnType selects the member of the union that holds it. A value whose tag
// is outside the table above (Counter64 and the other SMIv2 application types, a
// context-specific tag, any other primitive element an agent sends) is held as its
// tag and its content octets in `octets`, like the wide numbers; those bytes belong to
// the binding when `dynamic` is 1, as for an OCTET STRING.
struct AsnAny {
  uint8_t asnType;
  union {
    int32_t integer;             // ASN_INTEGER
    AsnOctetString octets;       // ASN_OCTETSTRING, the wide numbers, any other tag
    AsnObjectIdentifier object;  // ASN_OBJECTIDENTIFIER; empty (no sub-identifiers, ids
                                 // null) when an agent sent one of no octets
    AsnOctetString address;      // ASN_IPADDRESS, most significant first: 4 octets
                                 // from a well-behaved agent, as many as came otherwise
    uint32_t counter;            // ASN_COUNTER
    uint32_t gauge;              // ASN_GAUGE
    uint32_t ticks;              // ASN_TIMETICKS
    AsnOctetString opaque;       // ASN_OPAQUE
  };
};

struct RFC1157VarBind {
  AsnObjectIdentifier name;
  AsnAny value;
};

struct RFC1157VarBindList {
  RFC1157VarBind* list;  // len bindings; null when empty
  uint32_t len;
};
