// harkel: shows every trap that reaches this machine's SNMP manager side, one line per
// trap, and for the product's own traps one line per variable binding; with --json one
// JSON record per trap instead, and every other line on standard error. --output FILE
// appends what would go to standard output to FILE. It runs until it is stopped. A stop
// that comes while a trap is being reported waits until the report is written whole; a
// failed write ends harkel with a line on standard error. A status request (SIGUSR1;
// Ctrl-Break on Windows) writes the trap port's drop counts to standard error.
#include "agent/common/command_line.h"
#include "agent/common/output.h"
#include "agent/common/settings.h"
#include "agent/common/trapintake.h"
#include "harkel/drop_counts.h"
#include "harkel/report.h"
#include "platform/environment.h"
#include "platform/events.h"
#include "platform/last_error.h"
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

AgentSettings settings;

int errorCode() {
  return static_cast<int>(getLastErrorCode());
}

// reportWhole reports one trap with the stops deferred: a report can take several
// writes (a long one, or one into a pipe that takes it in parts), and a stop must not
// end harkel between them. A stop that came meanwhile ends harkel once the report is
// out; the traps still queued are not shown.
void reportWhole(const TrapRecord& trap) {
  stopSignalsDefer();
  reportTrap(trap);
  stopSignalsAllow();
}

// reportRecordWhole is reportWhole for the record of --json.
void reportRecordWhole(const ReceivedTrap& trap, bool own) {
  stopSignalsDefer();
  reportTrapRecord(trap, own);
  stopSignalsAllow();
}

}  // namespace

int main(int argc, char** argv) {
  setOutputProgramName(kProgram);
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
  // Should the stops not be caught, they end harkel at once, as they always could. The
  // lines outside a report go out in one short write each, which a stop cannot cut;
  // only a report can take several writes, so only a report defers the stops.
  static_cast<void>(stopSignalsCatch());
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

  EventHandle trapEvent = nullptr;
  if (!SnmpMgrTrapListen(&trapEvent)) {
    reportBadPortSetting(kProgram, trapPortSetting());
    printText(formatText("error on SnmpMgrTrapListen %d\n", errorCode()));
    flushOutput();
    return 1;
  }
  printText("harkel: listening for traps...\n");
  flushOutput();

  // Runs until the process is stopped; the registration lasts as long.
  for (;;) {
    if (!eventWait(trapEvent)) {
      // The messages name the Win32 calls (WaitForSingleObject, ResetEvent) on every
      // system, as operators know them, whatever the platform called: keep them.
      printText(formatText("error on WaitForSingleObject %d\n", errorCode()));
      flushOutput();
      continue;
    }
    if (json) {
      drainReceivedTraps(trapEvent, "error on ResetEvent %d\n", reportRecordWhole);
    } else {
      drainTraps(trapEvent, "error on ResetEvent %d\n", reportWhole);
    }
  }
}
