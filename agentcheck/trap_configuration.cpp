// The report of the product's trap settings in the registry.
#include <cstring>

#include "agent/common/output.h"
#include "agentcheck/trap_configuration.h"
#include "platform/registry.h"

namespace {

constexpr char kTirlKeyPath[] = "Software\\Kestrova\\Pellamy\\TIRL\\Configuration";
constexpr char kVokeKeyPath[] = "Software\\Kestrova\\Pellamy\\VOKE\\Configuration";
constexpr char kServiceTrapValue[] = "ServiceTrap";
constexpr char kRedTrapValue[] = "RedTrap";

// The flags are short texts ("Y", "Yes"); anything that does not fit is no.
constexpr uint32_t kFlagBufferSize = 12;

}  // namespace

bool readYesFlag(RegistryKey key, const char* name) {
  unsigned char data[kFlagBufferSize];
  std::memset(data, 0, sizeof data);
  uint32_t size = sizeof data;
  if (!registryQueryValue(key, name, data, &size)) {
    return false;
  }
  // Only bytes the query wrote count: a value with no data is no.
  return size > 0 && size <= sizeof data && data[0] == 'Y';
}

void reportTrapConfiguration() {
  bool tirlServiceTraps = false;
  RegistryKey key = nullptr;
  if (registryOpenKey(HKEY_LOCAL_MACHINE, kTirlKeyPath, &key)) {
    tirlServiceTraps = readYesFlag(key, kServiceTrapValue);
    registryCloseKey(key);
  }
  printText(tirlServiceTraps ? "Config   |TIRL will send service traps\n"
                             : "Config   |TIRL not configured to send traps\n");

  key = nullptr;
  if (!registryOpenKey(HKEY_LOCAL_MACHINE, kVokeKeyPath, &key)) {
    return;
  }
  printText(readYesFlag(key, kServiceTrapValue) ? "Config   |VOKE will send service traps\n"
                                                : "Config   |VOKE not configured to send traps\n");
  printText(readYesFlag(key, kRedTrapValue)
                ? "Config   |VOKE will send Event Alert traps\n"
                : "Config   |VOKE not configured to send Event Alert traps\n");
  registryCloseKey(key);
}
