// agentcheck: the scripted test console for the product's SNMP agent. It reports the
// product's trap configuration, finds and connects to the local agent, starts the trap
// watcher, walks the product's subtree, waits for the operator, asks the agent for a
// simulated red-alert trap, walks again, stops the watcher and waits once more. The exit
// status is 1 on every path. It takes --help and --version and no other argument. A
// failed write to standard output ends the script there, with a line on standard error.
// A stop (SIGTERM, SIGINT, SIGHUP; on Windows the console's stops) writes out what was
// printed and then ends it with the stop's status; a second stop ends it at once.
#include "agent/common/command_line.h"
#include "agent/common/output.h"
#include "agent/common/settings.h"
#include "agentcheck/alert_simulation.h"
#include "agentcheck/operator_input.h"
#include "agentcheck/session.h"
#include "agentcheck/trap_configuration.h"
#include "agentcheck/trap_watcher.h"
#include "agentcheck/walk.h"
#include "platform/environment.h"
#include "platform/events.h"
#include "platform/snmp_manager.h"
#include "platform/standard_streams.h"
#include "platform/stop_signals.h"
#include "platform/threads.h"

namespace {

constexpr int kExitStatus = 1;

// The script's pauses: for the watcher to start listening before the first walk, for
// the agent's trap and changes after the SetRequest, and for the watcher to see the
// stop event before the last prompt.
constexpr uint32_t kFirstLookDelayMs = 2048;
constexpr uint32_t kAfterSetDelayMs = 4096;
constexpr uint32_t kWatcherStopDelayMs = 3000;

// The value of the alert's last variable, 2.10.0.
constexpr int32_t kAlertSimulationValue = 2;

constexpr ProgramCommandLine kCommandLine = {
    "agentcheck", "Run the scripted check of the Pellamy SNMP agent on this machine.", nullptr, 0,
    nullptr};

// endStopped runs at the first stop, on a thread of the platform's: every line printed
// so far reaches the file or pipe, then the console ends as the stop ends it.
void endStopped() {
  flushOutput();
  stopSignalsEnd();
}

}  // namespace

int main(int argc, char** argv) {
  setOutputProgramName(kCommandLine.name);
  standardOutputReportSizeLimit();
  CommandLine options;
  int status = runCommandLine(kCommandLine, argc, argv, &options);
  if (status >= 0) {
    return status;
  }
  // Should the stops not be caught, they end the console at once, as they always could.
  static_cast<void>(stopSignalsCatch(endStopped));
  gStopEvent = eventCreate();
  if (gStopEvent == nullptr) {
    // "Couldnt", without its apostrophe, is the message as it has always read: keep it.
    printLine("Init     |ERROR - Couldnt create the stop handle");
    return kExitStatus;
  }

  reportTrapConfiguration();
  AgentSettings settings = {};
  discoverAgentSettings(kConsoleDiscoveryMessages, settings);

  // The session is never closed: it ends with the process.
  ManagerSession session =
      SnmpMgrOpen(settings.agentName, settings.communityName, kSessionTimeoutMs, kSessionRetries);
  if (session == nullptr) {
    reportBadPortSetting(kCommandLine.name, agentPortSetting());
    printText("Init     |ERROR - cannot connect to SNMP Manager !!\n\n");
    flushOutput();
    return kExitStatus;
  }
  printText("Init     |Connected to the agent OK\n");

  // Without the watcher the console goes on, only without trap lines.
  static_cast<void>(threadStart(trapWatcher));
  sleepMilliseconds(kFirstLookDelayMs);

  printText("main     |requesting MIB at current state\n");
  walkSubtree(session);

  promptOperator();
  sendAlertSimulation(session, kAlertSimulationValue);
  sleepMilliseconds(kAfterSetDelayMs);

  printText("main     |reexamining MIB after SET\n");
  walkSubtree(session);

  eventSet(gStopEvent);
  sleepMilliseconds(kWatcherStopDelayMs);
  promptOperator();
  flushOutput();
  return kExitStatus;
}
