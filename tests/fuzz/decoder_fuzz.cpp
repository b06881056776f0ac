// Feeds arbitrary bytes to the SNMP message decoder. Whatever it accepts must encode
// again; a canonical datagram must come back byte for byte, and any accepted one must
// settle after one encoding (decode and encode again give the same bytes). A refused
// datagram must leave the message zeroed with EBADMSG. Sanitizers catch the rest:
// reads past the input, leaks, double releases, undefined arithmetic.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/last_error.h"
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
  if (!snmpMessageDecodeCanonical(data, size, &message, &canonical)) {
    check(getLastErrorCode() == EBADMSG || getLastErrorCode() == ENOMEM);
    check(allZero(message));
    return 0;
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
