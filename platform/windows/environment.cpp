// The settings of the environment on Windows, which keeps the registry itself: no
// registry file.
#include <iterator>

#include "platform/environment.h"

namespace {

constexpr const char* kVariables[] = {"PELLAMY_SNMP_PORT", "PELLAMY_TRAP_PORT",
                                      "PELLAMY_COMPUTERNAME"};

}  // namespace

const char* registryFileSetting() {
  return nullptr;
}

const char* const* settingVariables(size_t* count) {
  *count = std::size(kVariables);
  return kVariables;
}
