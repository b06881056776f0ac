#include "agent/common/settings.h"

#include <cstring>
#include <string>

#include "agent/common/output.h"
#include "platform/computer_name.h"
#include "platform/last_error.h"
#include "platform/registry.h"
#include "platform/standard_streams.h"
#include "what/settings.cpp.h"

[[gnu::used]] static const char kWhatString[] = "@(#)" WHAT_PATH " " WHAT_REVISION;

const DiscoveryMessages kConsoleDiscoveryMessages = {
    "Setup    |cannot find Valid Communities",
    "Setup    |cannot find any Communities",
    "Setup    |Community name is ",
    "Setup    |Agent  name is ",
    "agentcheck",
};

const DiscoveryMessages kMonitorDiscoveryMessages = {
    "  SNMP - cannot find Valid Communities",
    "  SNMP - cannot find any Communities",
    "  SNMP - Community name is ",
    "  SNMP - Agent  name is ",
    "harkel",
};

namespace {
constexpr char kCommunitiesKeyPath[] = "System\\CurrentControlSet\\Services\\snmp\\parameters\\";
constexpr char kCommunitiesKeyName[] = "ValidCommunities";
constexpr char kFirstCommunityValue[] = "1";

// The rights of a community in the layout of Windows 2000 and later, the REG_DWORD data
// of the value named after it.
constexpr uint32_t kRightsReadOnly = 4;
constexpr uint32_t kRightsReadWrite = 8;
constexpr uint32_t kRightsReadCreate = 16;

// findCommunityByRights reads ValidCommunities as the SNMP service of Windows 2000 and
// later keeps it: each community a value named after it, its rights the value's
// REG_DWORD data. It takes the first community, in the key's order, with read-write or
// read-create rights, failing that the first with read-only rights, and stores its name
// with a NUL in `data` (kCommunityNameSize bytes) and the size of both in `*size`.
// Values of any other type are never taken, nor a name that does not fit. False when
// no value qualifies.
bool findCommunityByRights(RegistryKey key, char* data, uint32_t* size) {
  char readOnly[kCommunityNameSize] = "";
  char name[kCommunityNameSize];
  // Each turn reads the next value; the enumeration ends past the key's last one, or at
  // a failure other than a name too long for the buffer.
  for (uint32_t index = 0;; index++) {
    uint32_t length = sizeof name;
    uint32_t type = 0;
    if (!registryEnumValue(key, index, name, &length, &type)) {
      if (getLastErrorCode() == kRegistryMoreData) {
        continue;
      }
      break;
    }
    uint8_t rights[4];
    uint32_t rightsSize = sizeof rights;
    if (type != kRegistryDword || length == 0 ||
        !registryQueryValue(key, name, rights, &rightsSize) || rightsSize != sizeof rights) {
      continue;
    }
    uint32_t granted = static_cast<uint32_t>(rights[0]) | (static_cast<uint32_t>(rights[1]) << 8) |
                       (static_cast<uint32_t>(rights[2]) << 16) |
                       (static_cast<uint32_t>(rights[3]) << 24);
    if (granted == kRightsReadWrite || granted == kRightsReadCreate) {
      std::memcpy(data, name, length + 1);
      *size = length + 1;
      return true;
    }
    if (granted == kRightsReadOnly && readOnly[0] == '\0') {
      std::memcpy(readOnly, name, length + 1);
    }
  }
  if (readOnly[0] == '\0') {
    return false;
  }
  *size = static_cast<uint32_t>(std::strlen(readOnly)) + 1;
  std::memcpy(data, readOnly, *size);
  return true;
}

// reportUnreadableCommunity writes one line to standard error when value "1" is there
// but cannot be read: data larger than the community's buffer (`size`, as the failed
// query left it), or a line of the registry file that does not read. Nothing of the
// value itself is shown.
void reportUnreadableCommunity(const DiscoveryMessages& messages, RegistryKey key, uint32_t size) {
  std::string why;
  if (size > kCommunityNameSize) {
    why = formatText("it is longer than the %u characters a community may have",
                     static_cast<unsigned>(kCommunityNameSize - 1));
  } else {
    switch (registryValueFault(key, kFirstCommunityValue)) {
      case RegistryValueFault::kNone:
        return;
      case RegistryValueFault::kNoClosingQuote:
        why = "its text has no closing quote";
        break;
      case RegistryValueFault::kBadEscape:
        why = "its text has an escape other than \\\\ and \\\"";
        break;
      case RegistryValueFault::kBadData:
        why = "its data is not a quoted text, dword: or hex: followed by nothing but a comment";
        break;
    }
  }
  std::string line = std::string(messages.program) +
                     ": value \"1\" of ValidCommunities cannot be read: " + why + "\n";
  standardErrorWrite(line.data(), line.size());
}
}  // namespace

void discoverAgentSettings(const DiscoveryMessages& messages, AgentSettings& settings) {
  std::memset(&settings, 0, sizeof settings);

  std::string path = std::string(kCommunitiesKeyPath) + kCommunitiesKeyName;
  RegistryKey key = nullptr;
  if (!registryOpenKey(HKEY_LOCAL_MACHINE, path.c_str(), &key)) {
    printLine(messages.noKey);
    return;
  }

  // The value's own buffer: only bytes the query wrote can become the community. Value
  // "1" is the layout of Windows NT 4; where it is absent, the communities are read as
  // later Windows keeps them.
  char data[kCommunityNameSize];
  uint32_t size = sizeof data;
  if (!registryQueryValue(key, kFirstCommunityValue, data, &size) &&
      (getLastErrorCode() != kRegistryNotFound || !findCommunityByRights(key, data, &size))) {
    printLine(messages.noValue);
    reportUnreadableCommunity(messages, key, size);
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
