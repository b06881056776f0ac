#include "harkel/report.h"

#include "agent/common/manager.h"
#include "agent/common/output.h"
#include "agent/common/snmp.h"
#include "harkel/json_record.h"

void appendTrapLine(std::string& out, const TrapRecord& trap) {
  out += "harkel: trap generic=";
  appendNumber(out, trap.genericTrap);
  // The specific number is the field's 32 bits, shown unsigned.
  out += " specific=";
  appendNumber(out, static_cast<uint32_t>(trap.specificTrap));
  out += " from (";
  appendAddressText(out, trap.agentAddress);
  // One blank closes the address text, the marker brings its own: two in all.
  out += ") ";
  out += trap.own ? " <<< PELLAMY TRAP\n" : " (foreign enterprise)\n";
}

void appendBindingLine(std::string& out, const RFC1157VarBind& binding) {
  appendShortVariableName(out, binding.name);
  out += " = ";
  appendValueText(out, binding.value);
}

std::string trapLineText(const TrapRecord& trap) {
  std::string line;
  appendTrapLine(line, trap);
  return line;
}

std::string bindingLineText(const RFC1157VarBind& binding) {
  std::string line;
  appendBindingLine(line, binding);
  return line;
}

void reportTrap(const TrapRecord& trap) {
  // Lines are gathered here and printed as one text, or, for a report longer than the
  // output buffer, in texts of whole lines that each fit it.
  thread_local std::string text;
  text.clear();
  appendTrapLine(text, trap);
  if (trap.own && trap.variables.list != nullptr) {
    for (uint32_t i = 0; i < trap.variables.len; ++i) {
      size_t before = text.size();
      appendBindingLine(text, trap.variables.list[i]);
      if (text.size() > kOutputBufferLimit && before != 0) {
        printText(std::string_view(text).substr(0, before));
        text.erase(0, before);
      }
    }
  }
  printText(text);
}

void reportTrapRecord(const ReceivedTrap& trap, bool own) {
  // harkel reports on one thread; the buffer is that thread's.
  thread_local std::string record;
  printRecord(trapJsonLine(record, trap, own));
  // What one very large trap needed goes back.
  if (record.capacity() > kOutputBufferLimit) {
    record = std::string();
  }
}
