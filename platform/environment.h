// The settings the programs take from the environment: every PELLAMY_ variable is read
// here and nowhere else. Each call reads the variable as it stands then; a value
// handed out points into the environment and stays valid until it changes.
//
//   PELLAMY_SNMP_PORT      the agent's UDP port (default 161)
//   PELLAMY_TRAP_PORT      the UDP port traps are received on (default 162; 0 lets the
//                          system pick a free one)
//   PELLAMY_COMPUTERNAME   the agent's host name, in place of the computer's own
//   PELLAMY_REGISTRY       POSIX only: the registry export file that stands for the
//                          registry (default /etc/pellamy/registry.reg)
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t kDefaultAgentPort = 161;
inline constexpr uint16_t kDefaultTrapPort = 162;

// A UDP port named by an environment variable. Only a decimal number from `lowest` to
// 65535, digits alone, is a port number: blanks, a sign, a 0x prefix and a value past
// 65535 are not. An unset or empty variable gives the default.
struct PortSetting {
  const char* variable;  // its name, "PELLAMY_TRAP_PORT"
  const char* value;     // what the variable holds; null when it is unset
  uint16_t lowest;       // the smallest number taken: 1, or 0 where 0 lets the system pick
  bool valid;            // false when `value` is not a port number
  uint16_t port;         // the port to use; 0 when not valid
};

// agentPortSetting reads PELLAMY_SNMP_PORT, the port of the agent that SnmpMgrOpen
// talks to (1 to 65535, default kDefaultAgentPort).
PortSetting agentPortSetting();

// trapPortSetting reads PELLAMY_TRAP_PORT, the port SnmpMgrTrapListen binds (0 to 65535,
// default kDefaultTrapPort).
PortSetting trapPortSetting();

// computerNameSetting gives PELLAMY_COMPUTERNAME when it is set, even to an empty text,
// and null otherwise: then the computer's own name stands.
const char* computerNameSetting();

// registryFileSetting gives the registry export file that stands for the registry on a
// system without one (POSIX): PELLAMY_REGISTRY, or /etc/pellamy/registry.reg when it is
// unset or empty. Null on Windows, whose registry is the system's own.
const char* registryFileSetting();

// settingVariables gives the names of the variables this system reads, `*count` of them,
// in the order of the list above.
const char* const* settingVariables(size_t* count);

// settingValue gives the value of the variable `name` (one of settingVariables) when it
// is set, even to an empty text, and null when it is not: for a setting to be passed on
// as it stands (the environment of a service).
const char* settingValue(const char* name);
