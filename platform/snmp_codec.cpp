// Placeholder until the BER codec lands.
#include "platform/snmp_codec.h"

#include <cerrno>
#include <cstring>

#include "platform/last_error.h"

// The vector is never touched, so bytes already gathered there survive the failure.
bool snmpMessageEncode(const SnmpMessage&, std::vector<uint8_t>*) {
  setLastErrorCode(EINVAL);
  return false;
}

bool snmpMessageDecode(const uint8_t*, size_t, SnmpMessage* out) {
  // Cleared before failing, so the caller finds no stale pointers or lengths.
  std::memset(out, 0, sizeof *out);
  setLastErrorCode(EBADMSG);
  return false;
}

void snmpMessageRelease(SnmpMessage* message) { std::memset(message, 0, sizeof *message); }
