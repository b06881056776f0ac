#include "agent/common/settings.h"

#include <cstring>
#include <string>

#include "agent/common/output.h"
#include "platform/computer_name.h"
#include "platform/registry.h"
#include "what/settings.cpp.h"

[[gnu::used]] static const char kWhatString[] = "@(#)" WHAT_PATH " " WHAT_REVISION;

const DiscoveryMessages kConsoleDiscoveryMessages = {
    "Setup    |cannot find Valid Communities",
    "Setup    |cannot find any Communities",
    "Setup    |Community name is ",
    "Setup    |Agent  name is ",
};

const DiscoveryMessages kMonitorDiscoveryMessages = {
    "  SNMP - cannot find Valid Communities",
    "  SNMP - cannot find any Communities",
    "  SNMP - Community name is ",
    "  SNMP - Agent  name is ",
};

namespace {
constexpr char kCommunitiesKeyPath[] = "System\\CurrentControlSet\\Services\\snmp\\parameters\\";
constexpr char kCommunitiesKeyName[] = "ValidCommunities";
constexpr char kFirstCommunityValue[] = "1";
}  // namespace

void discoverAgentSettings(const DiscoveryMessages& messages, AgentSettings& settings) {
  std::memset(&settings, 0, sizeof settings);

  std::string path = std::string(kCommunitiesKeyPath) + kCommunitiesKeyName;
  RegistryKey key = nullptr;
  if (!registryOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), &key)) {
    printLine(messages.noKey);
    return;
  }

  // The value's own buffer: only bytes the query wrote can become the community.
  char data[kCommunityNameSize];
  uint32_t size = sizeof data;
  if (!registryQueryValue(key, kFirstCommunityValue, data, &size)) {
    printLine(messages.noValue);
    registryCloseKey(key);
    return;
  }
  // The text runs to its NUL, within the data written; data with no NUL is cut so that
  // the name keeps its terminator.
  size_t length = strnlen(data, size < sizeof data ? size : sizeof data - 1);
  std::memcpy(settings.communityName, data, length);
  settings.communityName[length] = '\0';
  registryCloseKey(key);

  std::string line = messages.community;
  if (length > 0) {
    line += "********";
  }
  printLine(line);

  readComputerName(settings.agentName, sizeof settings.agentName);
  printLine(std::string(messages.agent) + settings.agentName);
}
