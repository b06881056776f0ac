// The SNMP manager interface as the programs use it, and the small pieces both
// programs need around it.
#pragma once

#include <string>

#include "platform/snmp_manager.h"

// What is shown in place of a variable's name when the interface gives no text for it.
inline constexpr char kUnnamedVariable[] = "<no name>";

// appendShortVariableName appends the short form (oidTextTail) of `name`'s text, the
// text SnmpMgrOidToStr gives, or kUnnamedVariable when there is no text (a name whose
// sub-identifiers are missing). It allocates nothing beyond the growth of `out`.
void appendShortVariableName(std::string& out, const AsnObjectIdentifier& name);

// shortVariableName returns what appendShortVariableName appends.
std::string shortVariableName(const AsnObjectIdentifier& name);

// trapListenFailureLine returns the line that tells, on standard error, why the trap
// socket could not be had (`failure`, from trapListenFailure), beside the program's
// "error on SnmpMgrTrapListen 42": "<program>: cannot open the trap port 162: Address
// already in use (98)" and the like, or for a bad PELLAMY_TRAP_PORT the line of
// badPortSettingLine; ending in a line end; empty for kNone.
std::string trapListenFailureLine(const char* program, const TrapListenFailure& failure);

// reportTrapListenFailure hands standard output on and writes the line of the last
// failed trap listen to standard error, in one write, so that it comes before the 42
// line that follows; nothing when the last listen did not fail with 42.
void reportTrapListenFailure(const char* program);
