#include "agent/common/manager.h"

#include "agent/common/command_line.h"
#include "agent/common/output.h"
#include "agent/common/snmp.h"
#include "platform/environment.h"
#include "platform/standard_streams.h"
#include "what/manager.cpp.h"

[[gnu::used]] static const char kWhatString[] = "@(#)" WHAT_PATH " " WHAT_REVISION;

std::string shortVariableName(const AsnObjectIdentifier& name) {
  char* text = nullptr;
  SnmpMgrOidToStr(&name, &text);
  if (text == nullptr) {
    return kUnnamedVariable;
  }
  std::string tail = oidTextTail(text);
  sharedFree(text);
  return tail;
}

std::string trapListenFailureLine(const char* program, const TrapListenFailure& failure) {
  std::string why =
      std::string(errorCodeText(failure.code)) + " (" + std::to_string(failure.code) + ")";
  switch (failure.trouble) {
    case TrapSocketTrouble::kNone:
      break;
    case TrapSocketTrouble::kPortSetting:
      return badPortSettingLine(program, trapPortSetting());
    case TrapSocketTrouble::kPortOpen:
      return formatText("%s: cannot open the trap port %u: %s\n", program,
                        static_cast<unsigned>(failure.port), why.c_str());
    case TrapSocketTrouble::kPassedSocket:
      return formatText(
          "%s: descriptor %d passed by the service manager is not a UDP socket: "
          "%s\n",
          program, failure.descriptor, why.c_str());
    case TrapSocketTrouble::kPassedCount:
      return formatText("%s: LISTEN_FDS is not a number of descriptors: %s\n", program,
                        why.c_str());
  }
  return std::string();
}

void reportTrapListenFailure(const char* program) {
  TrapListenFailure failure{};
  trapListenFailure(&failure);
  std::string line = trapListenFailureLine(program, failure);
  if (!line.empty()) {
    // Standard output first, so that the line comes before what follows it there.
    flushOutput();
    standardErrorWrite(line.data(), line.size());
  }
}
