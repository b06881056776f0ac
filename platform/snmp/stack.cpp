// Small pieces the session and trap halves of the SNMP stack share.
#include <cstdlib>
#include <cstring>

#include "platform/snmp/stack.h"

bool stackPortFromEnvironment(const char* name, uint16_t fallback, bool allowZero, uint16_t* port) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') {
    *port = fallback;
    return true;
  }
  // At most five digits: a longer text is out of range whatever it says.
  uint32_t value = 0;
  size_t length = std::strlen(text);
  if (length > 5) {
    return false;
  }
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  if (value > 65535 || (value == 0 && !allowZero)) {
    return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}
