// Placeholder until the .reg reader lands: no keys at all.
#include "platform/registry.h"

#include <cerrno>

#include "platform/last_error.h"

const RegistryKey HKEY_LOCAL_MACHINE = nullptr;

bool registryOpenKey(RegistryKey, const char*, RegistryKey*) {
  setLastErrorCode(ENOENT);
  return false;
}

bool registryQueryValue(RegistryKey, const char*, void*, uint32_t*) {
  setLastErrorCode(ENOENT);
  return false;
}

void registryCloseKey(RegistryKey) {}
