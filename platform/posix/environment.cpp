// The settings of the environment that only POSIX systems have: the registry file.
#include <cstdlib>
#include <iterator>

#include "platform/environment.h"

namespace {

constexpr char kDefaultRegistryFile[] = "/etc/pellamy/registry.reg";

constexpr const char* kVariables[] = {"PELLAMY_SNMP_PORT", "PELLAMY_TRAP_PORT",
                                      "PELLAMY_COMPUTERNAME", "PELLAMY_REGISTRY"};

}  // namespace

const char* registryFileSetting() {
  const char* path = std::getenv("PELLAMY_REGISTRY");
  return (path == nullptr || path[0] == '\0') ? kDefaultRegistryFile : path;
}

const char* const* settingVariables(size_t* count) {
  *count = std::size(kVariables);
  return kVariables;
}
