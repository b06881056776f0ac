// harkel: shows every trap that reaches this machine's SNMP manager side, one line per
// trap, and for the product's own traps one line per variable binding. It takes no
// arguments and runs until it is stopped.
#include <cstdio>

#include "agent/common/output.h"
#include "agent/common/settings.h"
#include "agent/common/trapintake.h"
#include "harkel/drop_counts.h"
#include "harkel/report.h"
#include "platform/events.h"
#include "platform/last_error.h"
#include "platform/snmp_manager.h"
#include "platform/status_request.h"

namespace {

constexpr int32_t kSessionTimeoutMs = 6000;
constexpr int32_t kSessionRetries = 3;

AgentSettings settings;

int errorCode() {
  return static_cast<int>(getLastErrorCode());
}

}  // namespace

int main() {
  // A status request (SIGUSR1) writes the trap port's drop counts to standard error,
  // from the first moment on, so that it never meets the signal's default.
  if (!statusRequestListen(reportDropCounts)) {
    std::fputs(formatText("harkel: no status requests, error %d\n", errorCode()).c_str(), stderr);
  }
  discoverAgentSettings(kMonitorDiscoveryMessages, settings);

  // The session only proves that the agent can be addressed; it is not used again.
  if (SnmpMgrOpen(settings.agentName, settings.communityName, kSessionTimeoutMs, kSessionRetries) ==
      nullptr) {
    printText("ERROR - cannot connect to SNMP Manager !!\n\n");
    flushOutput();
    return 1;
  }

  EventHandle trapEvent = nullptr;
  if (!SnmpMgrTrapListen(&trapEvent)) {
    printText(formatText("error on SnmpMgrTrapListen %d\n", errorCode()));
    flushOutput();
    return 1;
  }
  printText("harkel: listening for traps...\n");
  flushOutput();

  // Runs until the process is stopped; the registration lasts as long.
  for (;;) {
    if (!eventWait(trapEvent)) {
      printText(formatText("error on WaitForSingleObject %d\n", errorCode()));
      flushOutput();
      continue;
    }
    drainTraps(trapEvent, "error on ResetEvent %d\n", reportTrap);
  }
}
