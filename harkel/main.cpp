// harkel: shows every trap that reaches this machine's SNMP manager side, one line per
// trap, and for the product's own traps one line per variable binding; with --json one
// JSON record per trap instead, and every other line on standard error. --output FILE
// appends what would go to standard output to FILE. It runs until it is stopped. A stop
// shows every trap already taken, each report whole, and then ends harkel with the
// stop's status; a second stop ends it at once. A failed write ends harkel with a line
// on standard error. A status request (SIGUSR1; Ctrl-Break on Windows) writes the trap
// port's drop counts to standard error.
#include "agent/common/command_line.h"
#include "agent/common/manager.h"
#include "agent/common/output.h"
#include "agent/common/settings.h"
#include "agent/common/trapintake.h"
#include "harkel/drop_counts.h"
#include "harkel/report.h"
#include "platform/environment.h"
#include "platform/events.h"
#include "platform/last_error.h"
#include "platform/service_notify.h"
#include "platform/snmp_manager.h"
#include "platform/standard_streams.h"
#include "platform/status_request.h"
#include "platform/stop_signals.h"

namespace {

constexpr int32_t kSessionTimeoutMs = 6000;
constexpr int32_t kSessionRetries = 3;

constexpr char kProgram[] = "harkel";

// harkel's own options, in the order of the usage.
enum : size_t { kJsonOption, kOutputOption, kOptionCount };
constexpr ProgramOption kOptions[kOptionCount] = {
    {"--json", nullptr, "one JSON record per trap; other lines to standard error"},
    {"--output", "FILE", "append standard output's lines to FILE (made when missing)"},
};
constexpr ProgramCommandLine kCommandLine = {
    kProgram, "Show every SNMP trap that reaches this machine, marking Pellamy's own.", kOptions,
    kOptionCount};

// The wait set's first event, set when a stop begins, wins over waiting traps.
constexpr uint32_t kStopEventIndex = 0;

AgentSettings settings;
EventHandle stopEvent = nullptr;

int errorCode() {
  return static_cast<int>(getLastErrorCode());
}

// beginStop runs at the first stop, on a thread of the platform's: no datagram is taken
// off the trap socket from now on (under socket activation those not taken wait there
// for the next harkel), and the main loop wakes to show what was queued and end.
void beginStop() {
  serviceNotifyStopping();
  trapReceiverStop();
  eventSet(stopEvent);
}

// waitForWork waits until traps wait or a stop has begun, and says in `*stopping`
// whether it is the stop. Without a stop event (the stops then end harkel at once) it
// waits for traps alone.
bool waitForWork(EventHandle trapEvent, bool* stopping) {
  *stopping = false;
  if (stopEvent == nullptr) {
    return eventWait(trapEvent);
  }
  uint32_t which = 0;
  if (!eventWaitFirstOfTwo(stopEvent, trapEvent, &which)) {
    return false;
  }
  *stopping = which == kStopEventIndex;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  setOutputProgramName(kProgram);
  standardOutputReportSizeLimit();
  CommandLine options;
  int status = runCommandLine(kCommandLine, argc, argv, &options);
  if (status >= 0) {
    return status;
  }
  const char* outputFile = options.value[kOutputOption];
  if (outputFile != nullptr && !appendOutputTo(outputFile)) {
    uint32_t code = getLastErrorCode();
    std::string line = formatText("harkel: cannot open %s for output: %s (%d)\n", outputFile,
                                  errorCodeText(code), static_cast<int>(code));
    standardErrorWrite(line.data(), line.size());
    return 1;
  }
  // With --json standard output carries the records alone.
  const bool json = options.given[kJsonOption];
  if (json) {
    sendMessagesToStandardError();
  }
  // A status request (SIGUSR1, Ctrl-Break) writes the trap port's drop counts to standard
  // error, from the first moment on, so that it never meets the signal's default.
  if (!statusRequestListen(reportDropCounts)) {
    std::string line = formatText("harkel: no status requests, error %d\n", errorCode());
    standardErrorWrite(line.data(), line.size());
  }
  discoverAgentSettings(kMonitorDiscoveryMessages, settings);

  // The session only proves that the agent can be addressed; it is not used again.
  if (SnmpMgrOpen(settings.agentName, settings.communityName, kSessionTimeoutMs, kSessionRetries) ==
      nullptr) {
    reportBadPortSetting(kProgram, agentPortSetting());
    printText("ERROR - cannot connect to SNMP Manager !!\n\n");
    flushOutput();
    return 1;
  }

  // Until traps are taken a stop has nothing to show, and ends harkel at once. From here
  // on it shows what was taken first; should the stops not be caught (no event, no
  // thread), they go on ending harkel at once.
  stopEvent = eventCreate();
  if (stopEvent != nullptr) {
    static_cast<void>(stopSignalsCatch(beginStop));
  }
  EventHandle trapEvent = nullptr;
  if (!SnmpMgrTrapListen(&trapEvent)) {
    int code = errorCode();
    reportTrapListenFailure(kProgram);
    printText(formatText("error on SnmpMgrTrapListen %d\n", code));
    flushOutput();
    return 1;
  }
  printText("harkel: listening for traps...\n");
  flushOutput();
  serviceNotifyReady();

  // Runs until the process is stopped; the registration lasts as long.
  for (;;) {
    bool stopping = false;
    if (!waitForWork(trapEvent, &stopping)) {
      // The messages name the Win32 calls (WaitForSingleObject, ResetEvent) on every
      // system, as operators know them, whatever the platform called: keep them.
      printText(formatText("error on WaitForSingleObject %d\n", errorCode()));
      flushOutput();
      continue;
    }
    if (json) {
      drainReceivedTraps(trapEvent, "error on ResetEvent %d\n", reportTrapRecord);
    } else {
      drainTraps(trapEvent, "error on ResetEvent %d\n", reportTrap);
    }
    if (stopping) {
      // The receiver had stopped before the stop event was set, so that drain took the
      // last trap queued.
      stopSignalsEnd();
    }
  }
}
