// harkel: shows every trap that reaches this machine's SNMP manager side, one line per
// trap, and for the product's own traps one line per variable binding; with --json one
// JSON record per trap instead, and every other line on standard error. --output FILE
// appends what would go to standard output to FILE. It runs until it is stopped. A stop
// shows every trap already taken, each report whole, and then ends harkel with the
// stop's status; a second stop ends it at once. A failed write ends harkel with a line
// on standard error. A status request (SIGUSR1; Ctrl-Break on Windows) writes the trap
// port's drop counts to standard error. As a service (platform/service.h) it writes to
// its own file unless --output names one, its messages too, and a start that fails is
// told to the service manager with the step that failed.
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
#include "platform/service.h"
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
    {"--json", nullptr, "one JSON record per trap; other lines to standard error", false},
    {"--output", "FILE", "append standard output's lines to FILE (made when missing)", true},
};

// harkel as a service; its output goes to the file below unless --output names one.
constexpr ServiceDefinition kService = {
    kProgram, "Pellamy trap monitor (harkel)",
    "Shows every SNMP trap that reaches this machine, marking the Pellamy agent's own.",
    "Pellamy/harkel/traps.log"};

constexpr ProgramCommandLine kCommandLine = {
    kProgram, "Show every SNMP trap that reaches this machine, marking Pellamy's own.", kOptions,
    kOptionCount, &kService};

// The service's exit codes when it cannot start (the service-specific exit code the
// service manager shows): the start-up failures, by the step that failed.
enum : uint32_t {
  kServiceNoOutput = 1,    // the output file cannot be opened
  kServiceNoSession = 2,   // no manager session: no community, or the agent's name
  kServiceNoTrapPort = 3,  // no trap registration: the trap port
};

// The wait set's first event, set when a stop begins, wins over waiting traps.
constexpr uint32_t kStopEventIndex = 0;

CommandLine options;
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

// openOutput makes standard output the file of --output or, for the service, its own
// file; true when there is none to open. A service has no console: its messages go to
// that file too.
bool openOutput() {
  static std::string serviceFile;
  const char* outputFile = options.value[kOutputOption];
  if (outputFile == nullptr && serviceStarted()) {
    std::string link;
    if (!serviceOutputFile(kService, &serviceFile, &link)) {
      uint32_t code = getLastErrorCode();
      std::string line =
          link.empty()
              ? formatText("harkel: the service has no folder for its output: %s (%d)\n",
                           errorCodeText(code), static_cast<int>(code))
              : formatText(
                    "harkel: %s is a link or a junction: the service does not log through one\n",
                    link.c_str());
      standardErrorWrite(line.data(), line.size());
      return false;
    }
    outputFile = serviceFile.c_str();
  }
  if (outputFile != nullptr && !appendOutputTo(outputFile)) {
    uint32_t code = getLastErrorCode();
    std::string line = formatText("harkel: cannot open %s for output: %s (%d)\n", outputFile,
                                  errorCodeText(code), static_cast<int>(code));
    standardErrorWrite(line.data(), line.size());
    return false;
  }
  if (serviceStarted()) {
    static_cast<void>(standardErrorToOutput());
  }
  return true;
}

// monitor is harkel's work, at a console or as the service: its exit status, unless a
// stop ends it.
int monitor() {
  if (!openOutput()) {
    serviceFailed(kServiceNoOutput);
    return 1;
  }
  // With --json standard output carries the records alone.
  const bool json = options.given[kJsonOption];
  if (json) {
    sendMessagesToStandardError();
  }
  // A status request (SIGUSR1, Ctrl-Break, the service's control 128) writes the trap
  // port's drop counts to standard error, from the first moment on, so that it never
  // meets the signal's default.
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
    serviceFailed(kServiceNoSession);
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
    serviceFailed(kServiceNoTrapPort);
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

}  // namespace

int main(int argc, char** argv) {
  setOutputProgramName(kProgram);
  standardOutputReportSizeLimit();
  int status = runCommandLine(kCommandLine, argc, argv, &options);
  if (status >= 0) {
    return status;
  }
  if (!serviceRun(kService, monitor, &status)) {
    uint32_t code = getLastErrorCode();
    std::string line = formatText("harkel: cannot run as the service harkel: %s (%d)\n",
                                  errorCodeText(code), static_cast<int>(code));
    standardErrorWrite(line.data(), line.size());
    return 1;
  }
  return status;
}
