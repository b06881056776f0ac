// The console's trap watcher thread.
#include <string>

#include "agent/common/manager.h"
#include "agent/common/output.h"
#include "agent/common/snmp.h"
#include "agent/common/trapintake.h"
#include "agentcheck/trap_watcher.h"
#include "platform/events.h"
#include "platform/last_error.h"
#include "platform/snmp_manager.h"
#include "platform/threads.h"

EventHandle gStopEvent = nullptr;

namespace {

// The wait set's first event, the stop event, wins over waiting traps.
constexpr uint32_t kStopEventIndex = 0;

// Each trap line is handed on at once, so that it shows while the main thread's output
// still waits in the buffer (standard output to a pipe or file).
void reportTrap(const TrapRecord& trap) {
  printText(trapLine(trap));
  flushOutput();
}

}  // namespace

std::string trapLine(const TrapRecord& trap) {
  std::string address;
  appendAddressText(address, trap.agentAddress);
  return formatText("TrapWatch|trap generic=%d specific=%u from (%s) %s\n", trap.genericTrap,
                    static_cast<unsigned>(static_cast<uint32_t>(trap.specificTrap)),
                    address.c_str(), trap.own ? " <<< PELLAMY TRAP" : " (foreign trap)");
}

void trapWatcher() {
  EventHandle trapEvent = nullptr;
  if (!SnmpMgrTrapListen(&trapEvent)) {
    int code = static_cast<int>(getLastErrorCode());
    reportTrapListenFailure("agentcheck");
    printText(formatText("TrapWatch|error on SnmpMgrTrapListen %d\n", code));
    flushOutput();
    threadExit();
  }
  printText("TrapWatch|listening for traps...\n");

  // Runs until the stop event is seen; every wait blocks until an event is set.
  for (;;) {
    uint32_t which = 0;
    if (!eventWaitFirstOfTwo(gStopEvent, trapEvent, &which)) {
      // The messages name the Win32 calls (WaitForMultipleObjects, ResetEvent) on every
      // system, as operators know them, whatever the platform called: keep them.
      printText(formatText("TrapWatch|error on WaitForMultipleObjects %d\n",
                           static_cast<int>(getLastErrorCode())));
    } else if (which == kStopEventIndex) {
      printLine("TrapWatch|Quit event received - stopping trap thread");
      threadExit();
    }
    drainTraps(trapEvent, "TrapWatch|error on ResetEvent %d\n", reportTrap);
  }
}
