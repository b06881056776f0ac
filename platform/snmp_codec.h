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

inline constexpr uint8_t SNMP_PDU_V2TRAP = 0xA7;
// Counter64 appears only in SNMPv2c traps; its binding is decoded with this tag
// and no value, for the trap translation to drop.
inline constexpr uint8_t ASN_COUNTER64 = 0x46;

// The largest message a UDP datagram over IPv4 can carry.
inline constexpr size_t SNMP_MAX_MESSAGE = 65507;

// One decoded or to-be-encoded message. The buffers of `community`, `enterprise` and
// `bindings` come from the shared allocator; snmpMessageRelease releases them.
struct SnmpMessage {
  int32_t version;           // SNMP_VERSION_1 or SNMP_VERSION_2C
  AsnOctetString community;  // dynamic when decoded
  uint8_t pduType;           // SNMP_PDU_GETNEXT, _SET, _RESPONSE, _TRAP or SNMP_PDU_V2TRAP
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

// snmpMessageEncode appends the BER encoding of `message` to `out`. Returns false
// (EINVAL) when the message cannot be encoded (an unknown value tag, an identifier
// with fewer than two sub-identifiers or a first one above 2, a result over
// SNMP_MAX_MESSAGE) and leaves `out` as it was.
bool snmpMessageEncode(const SnmpMessage& message, std::vector<uint8_t>* out);

// snmpMessageDecode decodes the `size` bytes at `data` into `*out`, which it fills
// from zero. Returns false (EBADMSG), with nothing allocated and `*out` zeroed, when
// the bytes are not exactly one well-formed message of a supported version and PDU.
// No allocation exceeds what the datagram's own lengths justify.
bool snmpMessageDecode(const uint8_t* data, size_t size, SnmpMessage* out);

// snmpMessageRelease releases every buffer of `*message` and leaves it zeroed.
void snmpMessageRelease(SnmpMessage* message);
