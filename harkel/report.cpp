#include "harkel/report.h"

#include "agent/common/manager.h"
#include "agent/common/output.h"
#include "agent/common/snmp.h"
#include "harkel/json_record.h"

std::string trapLineText(const TrapRecord& trap) {
  std::string line = formatText("harkel: trap generic=%d specific=%u from (", trap.genericTrap,
                                static_cast<unsigned>(static_cast<uint32_t>(trap.specificTrap)));
  appendAddressText(line, trap.agentAddress);
  // One blank closes the address text, the marker brings its own: two in all.
  line += ") ";
  line += trap.own ? " <<< PELLAMY TRAP\n" : " (foreign enterprise)\n";
  return line;
}

std::string bindingLineText(const RFC1157VarBind& binding) {
  std::string line = shortVariableName(binding.name);
  line += " = ";
  appendValueText(line, binding.value);
  return line;
}

void reportTrap(const TrapRecord& trap) {
  printText(trapLineText(trap));
  if (trap.own && trap.variables.list != nullptr) {
    for (uint32_t i = 0; i < trap.variables.len; ++i) {
      printText(bindingLineText(trap.variables.list[i]));
    }
  }
  flushOutput();
}

void reportTrapRecord(const ReceivedTrap& trap, bool own) {
  // harkel reports on one thread; the buffer is that thread's.
  thread_local std::string record;
  record.clear();
  appendTrapJson(record, trap, own);
  record += '\n';
  printRecord(record);
  flushOutput();
  // What one very large trap needed goes back.
  if (record.capacity() > kOutputBufferLimit) {
    record = std::string();
  }
}
