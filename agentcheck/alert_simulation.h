// The SetRequest that asks the product's agent for a simulated red-alert trap.
#pragma once

#include <cstdint>

#include "platform/snmp_manager.h"

// sendAlertSimulation sets the product's variables 2.7.0 to 2.10.0 in one SetRequest
// over `session`, the last one to `value`, which asks the agent for a simulated
// red-alert trap, and prints whether the agent took it. Its request list is its own and
// is released before it returns.
void sendAlertSimulation(ManagerSession session, int32_t value);
