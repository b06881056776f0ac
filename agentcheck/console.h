// agentcheck, the scripted test console for the product's SNMP agent: the state its
// steps share and the steps themselves. The state belongs to the main thread, except
// the stop event, which the trap watcher waits on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "agent/common/settings.h"
#include "agent/common/trapintake.h"
#include "platform/events.h"
#include "platform/registry.h"
#include "platform/snmp_manager.h"
#include "platform/snmp_records.h"

// The console's process-wide state.
struct ConsoleState {
  EventHandle stopEvent;           // set by the main thread to end the trap watcher
  ManagerSession session;          // never closed
  RFC1157VarBindList requestList;  // filled, sent and released by each request in turn
  int32_t errorStatus;             // from the last SnmpMgrRequest
  int32_t errorIndex;
  AgentSettings settings;
};

extern ConsoleState gConsole;

// The timings and the session's parameters of the console's script.
inline constexpr int32_t kSessionTimeoutMs = 500;
inline constexpr int32_t kSessionRetries = 3;
inline constexpr uint32_t kFirstLookDelayMs = 2048;
inline constexpr uint32_t kAfterSetDelayMs = 4096;
inline constexpr uint32_t kWatcherStopDelayMs = 3000;
inline constexpr int32_t kAlertSimulationValue = 2;

// reportTrapConfiguration prints whether TIRL and VOKE are configured to send traps,
// from their configuration keys under HKEY_LOCAL_MACHINE: always the TIRL line, the two
// VOKE lines only when the VOKE key exists. A missing key or an unreadable value counts
// as not configured.
void reportTrapConfiguration();

// readYesFlag says whether the value `name` of `key` reads, with a 12-byte buffer, as
// yes: its data fits and begins with a capital Y. A missing value, one with no data
// and one longer than the buffer are all no.
bool readYesFlag(RegistryKey key, const char* name);

// walkSubtree prints every variable under 1.3.6.1.4.1.121, one GetNextRequest each, over
// gConsole.session with gConsole.requestList, and ends with an empty line. It stops at a
// failed request, noSuchName, a name outside the subtree, an error status, or an answer
// that does not come after the name asked for, each with its message. The request list
// is empty afterwards, except after a failed allocation of its binding.
void walkSubtree();

// oidLexicalCompare orders two identifiers sub-identifier by sub-identifier, as unsigned
// numbers, a proper prefix first: negative when a comes before b, 0 when equal,
// positive when a comes after b.
int oidLexicalCompare(const AsnObjectIdentifier& a, const AsnObjectIdentifier& b);

// sendAlertSimulation sets the product's variables 2.7.0 to 2.10.0 in one SetRequest, the
// last one to `value`, which asks the agent for a simulated red-alert trap, and prints
// whether the agent took it. The request list is empty afterwards.
void sendAlertSimulation(int32_t value);

// trapLine returns the watcher's line for one trap: its generic and specific numbers, the
// sending agent's address, and whether the trap is the product's.
std::string trapLine(const TrapRecord& trap);

// trapWatcher is the console's second thread: it registers for traps, prints one line per
// trap until the stop event is set, and ends the thread (threadExit) then, or at once when
// the registration fails. Start it with threadStart only.
void trapWatcher();

// readOperatorWord skips blanks and line ends on `in`, then consumes one word up to the
// next blank, line end or end of input, keeping none of it. Returns true when a word was
// read, false at end of input (or a read error), which it returns at once.
bool readOperatorWord(std::FILE* in);

// promptOperator writes the prompt, flushes standard output and reads one word from
// standard input.
void promptOperator();
