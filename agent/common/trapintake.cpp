#include "agent/common/trapintake.h"

#include <cstring>
#include <string>

#include "agent/common/output.h"
#include "agent/common/snmp.h"
#include "platform/last_error.h"
#include "platform/shared_allocator.h"
#include "platform/snmp_manager.h"
#include "what/trapintake.cpp.h"

[[gnu::used]] static const char kWhatString[] = "@(#)" WHAT_PATH " " WHAT_REVISION;

namespace {

// The product's enterprise as an identifier; the ids are only read.
const AsnObjectIdentifier kProductPrefix = {kProductPrefixLength,
                                            const_cast<uint32_t*>(kProductPrefixIds)};

// withCode returns `format` with its first "%d" replaced by `code` as a signed decimal
// number, as printf shows an unsigned code through "%d". The format comes from the
// caller, so it is filled here rather than handed to printf.
std::string withCode(const char* format, uint32_t code) {
  std::string text = format;
  size_t at = text.find("%d");
  if (at != std::string::npos) {
    text.replace(at, 2, std::to_string(static_cast<int32_t>(code)));
  }
  return text;
}

// releaseTrap releases everything the trap brought and leaves the record empty.
void releaseTrap(TrapRecord& trap) {
  if (trap.agentAddress.dynamic != 0) {
    sharedFree(trap.agentAddress.stream);
  }
  trap.agentAddress.stream = nullptr;
  trap.agentAddress.length = 0;
  trap.agentAddress.dynamic = 0;
  oidRelease(trap.enterprise);
  varBindListRelease(trap.variables);
}

// resetForDrain resets the trap event before the queue is emptied: a trap that arrives
// meanwhile sets the event again and starts the next drain, so none waits unseen. When
// the reset fails it prints `resetFailureFormat` with the code and gives false.
bool resetForDrain(EventHandle trapEvent, const char* resetFailureFormat) {
  if (!eventReset(trapEvent)) {
    printText(withCode(resetFailureFormat, getLastErrorCode()));
    flushOutput();
    return false;
  }
  return true;
}

}  // namespace

bool isOwnEnterprise(const AsnObjectIdentifier& enterprise) {
  return oidPrefixCompare(enterprise, kProductPrefix, kProductPrefixLength) == 0;
}

void drainTraps(EventHandle trapEvent, const char* resetFailureFormat, TrapReporter reporter) {
  if (!resetForDrain(trapEvent, resetFailureFormat)) {
    return;
  }
  for (;;) {
    TrapRecord trap;
    std::memset(&trap, 0, sizeof trap);
    if (!SnmpMgrGetTrap(&trap.enterprise, &trap.agentAddress, &trap.genericTrap, &trap.specificTrap,
                        &trap.timeStamp, &trap.variables)) {
      // No trap waits behind the last one reported: what the reports left in the
      // buffer goes out now.
      flushOutput();
      return;
    }
    trap.own = isOwnEnterprise(trap.enterprise);
    reporter(trap);
    releaseTrap(trap);
  }
}

void drainReceivedTraps(EventHandle trapEvent, const char* resetFailureFormat,
                        ReceivedTrapReporter reporter) {
  if (!resetForDrain(trapEvent, resetFailureFormat)) {
    return;
  }
  ReceivedTrap trap;
  while (takeReceivedTrap(&trap)) {
    reporter(trap, isOwnEnterprise(trap.enterprise));
    releaseReceivedTrap(&trap);
  }
  flushOutput();  // as drainTraps does
}
