// The SNMP manager interface as the programs use it, and the small pieces both
// programs need around it.
#pragma once

#include <string>

#include "platform/snmp_manager.h"

// What is shown in place of a variable's name when the interface gives no text for it.
inline constexpr char kUnnamedVariable[] = "<no name>";

// shortVariableName returns the short form (oidTextTail) of `name`'s text from
// SnmpMgrOidToStr, releasing the text; kUnnamedVariable when there is no text.
std::string shortVariableName(const AsnObjectIdentifier& name);
