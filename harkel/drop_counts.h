// harkel's account of what the trap port dropped: one line on standard error, kept off
// standard output so that the trap report there stays as it is.
#pragma once

#include <string>

#include "platform/snmp_manager.h"

// dropCountsLineText returns the line that tells the drops by kind, ending in a line
// end:
// "harkel: dropped on the trap port: 2 malformed, 1 not a trap, 1 other version,
//  0 truncated, 0 queue full, 0 out of memory" (one line).
std::string dropCountsLineText(const TrapDropCounts& counts);

// reportDropCounts writes the line of the counts as they stand now to standard error in
// one write. harkel calls it at each status request (SIGUSR1; Ctrl-Break on Windows),
// and only then: it writes no counts when it ends. Safe from any thread.
void reportDropCounts();
