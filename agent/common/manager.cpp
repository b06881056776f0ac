#include "agent/common/manager.h"

#include "agent/common/snmp.h"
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
