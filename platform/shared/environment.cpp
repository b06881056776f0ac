// The settings of the environment that are read the same way on every system.
#include <cstdlib>
#include <cstring>

#include "platform/environment.h"

namespace {

// portSetting reads `variable` as a port from `lowest` to 65535, `fallback` when it is
// unset or empty.
PortSetting portSetting(const char* variable, uint16_t lowest, uint16_t fallback) {
  PortSetting setting{variable, std::getenv(variable), lowest, true, fallback};
  const char* text = setting.value;
  if (text == nullptr || *text == '\0') {
    return setting;
  }
  // At most five digits: a longer text is out of range whatever it says.
  size_t length = std::strlen(text);
  uint32_t number = 0;
  bool digits = length <= 5;
  for (size_t i = 0; digits && i < length; ++i) {
    digits = text[i] >= '0' && text[i] <= '9';
    if (digits) {
      number = number * 10 + static_cast<uint32_t>(text[i] - '0');
    }
  }
  if (!digits || number > 65535 || number < lowest) {
    setting.valid = false;
    setting.port = 0;
    return setting;
  }
  setting.port = static_cast<uint16_t>(number);
  return setting;
}

}  // namespace

PortSetting agentPortSetting() {
  return portSetting("PELLAMY_SNMP_PORT", 1, kDefaultAgentPort);
}

PortSetting trapPortSetting() {
  return portSetting("PELLAMY_TRAP_PORT", 0, kDefaultTrapPort);
}

const char* computerNameSetting() {
  return std::getenv("PELLAMY_COMPUTERNAME");
}

const char* settingValue(const char* name) {
  return std::getenv(name);
}
