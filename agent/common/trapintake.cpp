// Placeholder until trap intake lands.
#include "agent/common/trapintake.h"

#include "agent/common/snmp.h"
#include "what/trapintake.cpp.h"

[[gnu::used]] static const char kWhatString[] = "@(#)" WHAT_PATH " " WHAT_REVISION;

bool isOwnEnterprise(const AsnObjectIdentifier&) { return false; }

void drainTraps(EventHandle, const char*, TrapReporter) {}
