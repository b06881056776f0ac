// Stops from outside the program: SIGTERM, SIGINT (Ctrl-C) and SIGHUP. By default a stop
// ends the process wherever it is. A program that must not be cut in the middle of some
// work, such as writing a report, catches the stops and defers them around that work:
// a stop that comes meanwhile ends the process once the work is done, with the status
// that the stop would have given at once.
#pragma once

// stopSignalsCatch makes the stops deferrable from now on. A stop that the process was
// set to ignore when it started (under nohup, as a background job) stays ignored.
// Outside a stopSignalsDefer/stopSignalsAllow pair a stop still ends the process at
// once, from whichever thread it reaches. False (last-error code from the system) when
// the stops cannot be caught: they then end the process at once, as before.
bool stopSignalsCatch();

// stopSignalsDefer holds every stop until the matching stopSignalsAllow. When a stop
// has come already and is not being held by an outer pair, the process ends here
// instead, before the work begins. Pairs nest; they belong to one thread (the one doing
// the work) and make no system call.
void stopSignalsDefer();

// stopSignalsAllow ends a stopSignalsDefer. When a stop came during the outermost pair,
// the process ends here, as that stop would have ended it.
void stopSignalsAllow();
