// agentcheck: the scripted test console for the product's SNMP agent. It reports the
// product's trap configuration, finds and connects to the local agent, starts the trap
// watcher, walks the product's subtree, waits for the operator, asks the agent for a
// simulated red-alert trap, walks again, stops the watcher and waits once more. The exit
// status is 1 on every path. Arguments are ignored. A failed write to standard output
// ends the script there, with a line on standard error.
#include "agent/common/output.h"
#include "agent/common/settings.h"
#include "agentcheck/console.h"
#include "platform/events.h"
#include "platform/snmp_manager.h"
#include "platform/threads.h"

namespace {
constexpr int kExitStatus = 1;
}  // namespace

int main() {
  setOutputProgramName("agentcheck");
  gConsole.stopEvent = eventCreate();
  if (gConsole.stopEvent == nullptr) {
    printLine("Init     |ERROR - Couldnt create the stop handle");
    return kExitStatus;
  }

  reportTrapConfiguration();
  discoverAgentSettings(kConsoleDiscoveryMessages, gConsole.settings);

  gConsole.session = SnmpMgrOpen(gConsole.settings.agentName, gConsole.settings.communityName,
                                 kSessionTimeoutMs, kSessionRetries);
  if (gConsole.session == nullptr) {
    printText("Init     |ERROR - cannot connect to SNMP Manager !!\n\n");
    flushOutput();
    return kExitStatus;
  }
  printText("Init     |Connected to the agent OK\n");

  // Without the watcher the console goes on, only without trap lines.
  static_cast<void>(threadStart(trapWatcher));
  sleepMilliseconds(kFirstLookDelayMs);

  printText("main     |requesting MIB at current state\n");
  walkSubtree();

  promptOperator();
  sendAlertSimulation(kAlertSimulationValue);
  sleepMilliseconds(kAfterSetDelayMs);

  printText("main     |reexamining MIB after SET\n");
  walkSubtree();

  eventSet(gConsole.stopEvent);
  sleepMilliseconds(kWatcherStopDelayMs);
  promptOperator();
  flushOutput();
  return kExitStatus;
}
