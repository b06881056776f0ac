// Feeds arbitrary bytes to the SNMP message decoder. Whatever it accepts must encode
// again; a canonical datagram must come back byte for byte, and any accepted one must
// settle after one encoding (decode and encode again give the same bytes). A refused
// datagram must leave the message zeroed with EBADMSG. The scan that the trap receiver
// checks datagrams with must take exactly what the decoder takes, and describe it as
// decoded. Sanitizers catch the rest: reads past the input, leaks, double releases,
// undefined arithmetic.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/last_error.h"
#include "platform/snmp/ber.h"
#include "platform/snmp/codec.h"

namespace {

bool allZero(const SnmpMessage& m) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&m);
  for (size_t i = 0; i < sizeof m; ++i) {
    if (bytes[i] != 0) {
      return false;
    }
  }
  return true;
}

void check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SnmpMessage message;
  bool canonical = false;
  SnmpMessageShape shape;
  bool scanned = snmpMessageScan(data, size, &shape);
  if (!snmpMessageDecodeCanonical(data, size, &message, &canonical)) {
    check(getLastErrorCode() == EBADMSG || getLastErrorCode() == ENOMEM);
    check(allZero(message));
    check(!scanned || getLastErrorCode() == ENOMEM);
    return 0;
  }
  check(scanned && shape.version == message.version && shape.pduType == message.pduType &&
        shape.bindings == message.bindings.len);
  for (uint32_t i = 0; i < 2 && i < message.bindings.len; ++i) {
    const RFC1157VarBind& binding = message.bindings.list[i];
    check(berOidIs(BerReader{shape.leading[i].name, shape.leading[i].nameLength}, binding.name.ids,
                   binding.name.idLength));
    check(shape.leading[i].valueTag == binding.value.asnType);
  }
  std::vector<uint8_t> first;
  bool encoded = snmpMessageEncode(message, &first);
  // Lenient forms (an unsigned value with its top bit set) may grow by an octet when
  // written properly, so only a datagram near the limit may fail to encode again.
  check(encoded || (!canonical && size > SNMP_MAX_MESSAGE / 2));
  if (encoded) {
    if (canonical) {
      check(first.size() == size);
      for (size_t i = 0; i < size; ++i) {
        check(first[i] == data[i]);
      }
    } else {
      check(first.size() <= 2 * size + 2);
    }
    SnmpMessage again;
    bool canonicalAgain = false;
    check(snmpMessageDecodeCanonical(first.data(), first.size(), &again, &canonicalAgain));
    check(canonicalAgain);
    std::vector<uint8_t> second;
    check(snmpMessageEncode(again, &second));
    check(second == first);
    snmpMessageRelease(&again);
    check(allZero(again));
  }
  snmpMessageRelease(&message);
  check(allZero(message));
  return 0;
}
