// Discovery of the local agent: the SNMP service's first valid community, from the
// registry, and the local computer's name, which addresses the agent. The community is
// value "1" of ValidCommunities (Windows NT 4's layout); without one, the first value
// of that key with read-write or read-create rights, else the first with read-only
// rights (the layout of Windows 2000 and later: communities named by their values,
// rights as REG_DWORD data).
#pragma once

#include <cstdint>

inline constexpr uint32_t kCommunityNameSize = 512;
inline constexpr uint32_t kAgentNameSize = 64;

struct AgentSettings {
  char communityName[kCommunityNameSize];  // empty until found; never printed
  char agentName[kAgentNameSize];          // empty until found
};

// The texts a program prints while discovering, each printed as a line.
struct DiscoveryMessages {
  const char* noKey;      // the ValidCommunities key is missing
  const char* noValue;    // no value "1" can be read, nor (without one) a community by rights
  const char* community;  // followed by eight asterisks when a community was found
  const char* agent;      // followed by the agent name
  const char* program;    // names the program on standard error, where a community that
                          // is there but cannot be read is told of beside noValue
};

extern const DiscoveryMessages kConsoleDiscoveryMessages;  // agentcheck's
extern const DiscoveryMessages kMonitorDiscoveryMessages;  // harkel's

// discoverAgentSettings fills `settings` (which it empties first) and reports what
// it found with `messages`. Where the key or the community is missing it prints that and
// leaves both names empty; the caller goes on with them as they are.
void discoverAgentSettings(const DiscoveryMessages& messages, AgentSettings& settings);
