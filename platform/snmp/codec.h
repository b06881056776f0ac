// BER encoding and decoding of SNMP messages: SNMPv1 (RFC 1157) GetNextRequest,
// SetRequest, GetResponse and Trap, and the SNMPv2c SNMPv2-Trap-PDU (RFC 3416) so
// that traps of modern agents can be translated. Decoding treats every byte as
// hostile: every length is checked against what remains, and a datagram that is not
// exactly one well-formed message is rejected whole.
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
inline constexpr uint8_t SNMP_PDU_V2TRAP = 0xA7;
// Counter64 appears only in SNMPv2c traps; its binding is decoded with this tag
// and no value, for the trap translation to drop.
inline constexpr uint8_t ASN_COUNTER64 = 0x46;
// The exceptions of SNMPv2 bindings (RFC 3416), likewise decoded as a tag alone.
inline constexpr uint8_t SNMP_EXCEPTION_NOSUCHOBJECT = 0x80;
inline constexpr uint8_t SNMP_EXCEPTION_NOSUCHINSTANCE = 0x81;
inline constexpr uint8_t SNMP_EXCEPTION_ENDOFMIBVIEW = 0x82;

// The largest message a UDP datagram over IPv4 can carry.
inline constexpr size_t SNMP_MAX_MESSAGE = 65507;

// One decoded or to-be-encoded message. The buffers of `community`, `enterprise` and
// `bindings` come from the shared allocator; snmpMessageRelease releases them.
struct SnmpMessage {
  int32_t version;           // SNMP_VERSION_1 or SNMP_VERSION_2C
  AsnOctetString community;  // dynamic when decoded
  uint8_t pduType;           // SNMP_PDU_GET, _GETNEXT, _SET, _RESPONSE, _TRAP (version 1)
                             // or SNMP_PDU_V2TRAP (version 2c)
  // GetNextRequest, SetRequest, GetResponse and SNMPv2-Trap-PDU:
  int32_t requestId;
  int32_t errorStatus;
  int32_t errorIndex;
  // Trap (SNMPv1) only:
  AsnObjectIdentifier enterprise;
  uint8_t agentAddress[4];
  int32_t genericTrap;
  int32_t specificTrap;
  uint32_t timeStamp;
  // Every PDU:
  RFC1157VarBindList bindings;
};

// snmpMessageEncode appends the BER encoding of `message` to `out`, every length in
// its shortest definite form. Returns false (kErrorInvalidArgument) when the message cannot be
// encoded (a PDU type its version does not carry, an unknown value tag, Counter64 or
// an exception in a version 1 message, an IpAddress that is not 4 octets, a null
// buffer with a non-zero length, an identifier with fewer than two sub-identifiers,
// a first one above 2 or a second one that does not fit beside it, a result over
// SNMP_MAX_MESSAGE) and leaves `out` as it was. Counter64 is written as zero: the
// records hold no value for it.
bool snmpMessageEncode(const SnmpMessage& message, std::vector<uint8_t>* out);

// snmpMessageDecode decodes the `size` bytes at `data` into `*out`, which it fills
// from zero. Returns false (kErrorBadMessage), with nothing allocated and `*out` zeroed, when
// the bytes are not exactly one well-formed message of a supported version and PDU:
// version 1 with GetRequest, GetNextRequest, GetResponse, SetRequest or Trap, or
// version 2c with SNMPv2-Trap-PDU. Returns false (kErrorNoMemory), likewise cleaned up, when
// the shared allocator fails. No allocation exceeds what the datagram's own lengths
// justify. Every buffer of `*out` is dynamic; snmpMessageRelease releases them.
bool snmpMessageDecode(const uint8_t* data, size_t size, SnmpMessage* out);

// snmpMessageDecodeCanonical decodes like snmpMessageDecode and, on success, sets
// `*canonical` to whether snmpMessageEncode of the result gives back exactly these
// bytes. Decoding is lenient where agents are (padded long-form lengths, redundant
// integer octets, unsigned values with the top bit set, Counter64 values, which are
// dropped); such a message decodes but is not canonical.
bool snmpMessageDecodeCanonical(const uint8_t* data, size_t size, SnmpMessage* out,
                                bool* canonical);

// snmpBindingListRelease releases every binding of `*list` (the name's sub-identifiers,
// the bytes of an OCTET STRING, IpAddress or Opaque value only when `dynamic` is 1, the
// sub-identifiers of an OBJECT IDENTIFIER value) and then the array, and leaves the
// list empty. An empty list is left as it is.
void snmpBindingListRelease(RFC1157VarBindList* list);

// snmpBindingRelease releases one binding's buffers as above and leaves an empty name
// and the tag ASN_NULL.
void snmpBindingRelease(RFC1157VarBind* binding);

// snmpMessageRelease releases every buffer of `*message` (the bytes of the community
// and of OCTET STRING, IpAddress and Opaque values only when `dynamic` is 1) and
// leaves it zeroed.
void snmpMessageRelease(SnmpMessage* message);
