// The console's trap watcher thread: one line per trap that reaches the process, the
// product's own marked, until the main thread sets the stop event.
#pragma once

#include <string>

#include "agent/common/trapintake.h"
#include "platform/events.h"

// gStopEvent is the one thing the main thread and the watcher share (a thread starts
// with no argument): the main thread creates it before it starts the watcher and sets
// it to end the watcher; the watcher only waits on it.
extern EventHandle gStopEvent;

// trapLine returns the watcher's line for one trap: its generic and specific numbers, the
// sending agent's address, and whether the trap is the product's.
std::string trapLine(const TrapRecord& trap);

// trapWatcher is the console's second thread: it registers for traps, prints one line per
// trap until gStopEvent is set, and ends the thread (threadExit) then, or at once when
// the registration fails. Start it with threadStart only, after gStopEvent is created.
void trapWatcher();
