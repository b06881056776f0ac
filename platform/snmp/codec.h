// BER encoding and decoding of SNMP messages: SNMPv1 (RFC 1157) GetNextRequest,
// SetRequest, GetResponse and Trap, and the SNMPv2c SNMPv2-Trap-PDU and InformRequest
// (RFC 3416) so that notifications of modern agents can be translated and informs
// answered. Decoding treats every byte as hostile: every length is checked against
// what remains, and a datagram that is not exactly one well-formed message is
// rejected whole. Within a well-formed message every value is kept: one the SNMPv1
// records have no form for (a tag outside their table, an INTEGER, Counter, Gauge or
// TimeTicks wider than 32 bits) is held as its tag and its content octets
// (snmp_records.h), an OBJECT IDENTIFIER of no octets as the empty identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/snmp_records.h"

inline constexpr int32_t SNMP_VERSION_1 = 0;
inline constexpr int32_t SNMP_VERSION_2C = 1;

// GetRequest (RFC 1157) is never sent by the programs; it is decoded and encoded so
// that test agents can take it.
inline constexpr uint8_t SNMP_PDU_GET = 0xA0;

// The largest UDP payload there is: IPv6's, 65,535 less the 8 octets of the UDP
// header. Over IPv4 the IP header takes 20 more (65,507); the system refuses to send
// a larger datagram there, and none arrives.
inline constexpr size_t SNMP_MAX_MESSAGE = 65527;

// One decoded or to-be-encoded message. The buffers of `community`, `enterprise`,
// `agentAddress` and `bindings` come from the shared allocator; snmpMessageRelease
// releases them.
struct SnmpMessage {
  int32_t version;           // SNMP_VERSION_1 or SNMP_VERSION_2C
  AsnOctetString community;  // dynamic when decoded
  uint8_t pduType;           // SNMP_PDU_GET, _GETNEXT, _SET, _RESPONSE, _TRAP (version 1)
                             // or SNMP_PDU_V2TRAP, _INFORM (version 2c; _RESPONSE too,
                             // only encoded: the answer to an inform)
  // Every PDU but the SNMPv1 Trap:
  int32_t requestId;
  int32_t errorStatus;
  int32_t errorIndex;
  // Trap (SNMPv1) only:
  AsnObjectIdentifier enterprise;
  AsnOctetString agentAddress;  // 4 octets from a well-behaved agent; dynamic when decoded
  int32_t genericTrap;
  int32_t specificTrap;  // the number's 32 bits (2^31 to 2^32 - 1 read as negative)
  uint32_t timeStamp;
  // Every PDU:
  RFC1157VarBindList bindings;
};

// snmpMessageEncode appends the BER encoding of `message` to `out`, every length in
// its shortest definite form. Values held by tag and bytes are written as that tag
// with those bytes (a wide number under its own primitive tag), and the empty
// identifier value as an OBJECT IDENTIFIER of no octets, so whatever snmpMessageDecode
// gives encodes again. Returns false (kErrorInvalidArgument) when the message cannot be
// encoded (a PDU type its version does not carry, a value tag that is constructed or
// of the high-tag-number form, an empty wide number, a null buffer with a non-zero
// length, a name, an enterprise or a non-empty identifier value with fewer than two
// sub-identifiers, a first one above 2 or a second one that does not fit beside it, a
// result over SNMP_MAX_MESSAGE) and leaves `out` as it was.
bool snmpMessageEncode(const SnmpMessage& message, std::vector<uint8_t>* out);

// snmpMessageDecode decodes the `size` bytes at `data` into `*out`, which it fills
// from zero. Returns false (kErrorBadMessage), with nothing allocated and `*out` zeroed, when
// the bytes are not exactly one well-formed message of a supported version and PDU:
// version 1 with GetRequest, GetNextRequest, GetResponse, SetRequest or Trap, or
// version 2c with SNMPv2-Trap-PDU or InformRequest. Well-formed means every length
// right, every value a primitive element (INTEGER, Counter, Gauge and TimeTicks never
// empty, NULL empty, an OBJECT IDENTIFIER whole), every name and enterprise an
// identifier of at least one octet, the header's INTEGERs within 32 bits (signed; a
// Trap's specific-trap unsigned up to 2^32 - 1 too) and its time-stamp within 32 bits
// unsigned, nothing after the last field. Returns false (kErrorNoMemory), likewise cleaned up, when
// the shared allocator fails. No allocation exceeds what the datagram's own lengths justify. Every
// buffer of `*out` is dynamic; snmpMessageRelease releases them.
bool snmpMessageDecode(const uint8_t* data, size_t size, SnmpMessage* out);

// snmpMessageDecodeCanonical decodes like snmpMessageDecode and, on success, sets
// `*canonical` to whether snmpMessageEncode of the result gives back exactly these
// bytes. Decoding is lenient where agents are (padded long-form lengths, redundant
// integer octets, unsigned values with the top bit set, a specific-trap above 2^31 - 1);
// such a message decodes but is not canonical.
bool snmpMessageDecodeCanonical(const uint8_t* data, size_t size, SnmpMessage* out,
                                bool* canonical);

// What snmpMessageScan finds of a message: its version and PDU type, the number of its
// bindings, and of the first two bindings (where there are so many) the contents of the
// name, within the scanned bytes, the tag of the value and, for an OBJECT IDENTIFIER
// value, its number of sub-identifiers.
struct SnmpMessageShape {
  int32_t version;
  uint8_t pduType;
  uint32_t bindings;
  struct Leading {
    const uint8_t* name;  // the OBJECT IDENTIFIER's contents octets
    size_t nameLength;
    uint8_t valueTag;
    uint32_t objectLength;
  } leading[2];
};

// snmpMessageScan checks the `size` bytes at `data` by every rule snmpMessageDecode
// applies, through the same code, and keeps nothing: it allocates nothing and fails
// only where snmpMessageDecode refuses the bytes (kErrorBadMessage), never for want of
// memory. On true `*out` describes the message; on false it is zeroed.
bool snmpMessageScan(const uint8_t* data, size_t size, SnmpMessageShape* out);

// snmpMessagePeek reads as much of the message framing at `data` as it can, to tell
// why a datagram that does not decode is refused: true when it starts with a SEQUENCE
// whose first element is an INTEGER, whose value goes to `*version`; `*pduType` is
// then the tag of the PDU element after the community, or 0 when those two cannot be
// read. False, with both left alone, otherwise.
bool snmpMessagePeek(const uint8_t* data, size_t size, int32_t* version, uint8_t* pduType);

// snmpBindingListRelease releases every binding of `*list` (the name's sub-identifiers,
// the bytes of a value held in octets — OCTET STRING, IpAddress, Opaque, and those held
// by tag and bytes — only when `dynamic` is 1, the sub-identifiers of an OBJECT
// IDENTIFIER value) and then the array, and leaves the list empty. An empty list is
// left as it is.
void snmpBindingListRelease(RFC1157VarBindList* list);

// snmpBindingRelease releases one binding's buffers as above and leaves an empty name
// and the tag ASN_NULL.
void snmpBindingRelease(RFC1157VarBind* binding);

// snmpMessageRelease releases every buffer of `*message` (the bytes of the community,
// of the agent address and of values held in octets only when `dynamic` is 1) and
// leaves it zeroed.
void snmpMessageRelease(SnmpMessage* message);
