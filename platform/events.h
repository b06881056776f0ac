// Manual-reset events. An event is either set or reset; it starts reset. Setting it
// releases every thread waiting on it at that moment (even when the event is reset
// again before such a thread runs), and it stays set, letting every later wait
// return at once, until it is reset. Resetting an event does not wake or disturb a
// thread already waiting on it: that thread goes on waiting for the next set.
// A set that happens before a wait begins is never lost: the wait sees it.
// All operations are safe from any number of threads at once; a set or reset
// happens-before the return of every wait that observes it. Events live as long as
// the process; there is no destroy. (POSIX: an atomic word per event, and one futex
// that every waiter sleeps on; Windows: Win32 manual-reset event objects.)
#pragma once

#include <cstdint>

using EventHandle = struct EventRecord*;

// eventCreate returns a new reset event, or null with the last-error code set
// (kErrorNoMemory, or the system's own code).
EventHandle eventCreate();

// eventSet and eventReset return false (last-error code kErrorInvalidArgument) for a
// null handle.
bool eventSet(EventHandle event);
bool eventReset(EventHandle event);

// eventWait waits without a time limit until `event` is set. False
// (kErrorInvalidArgument) for a null handle.
bool eventWait(EventHandle event);

// eventWaitFirstOfTwo waits without a time limit until either event is set and
// stores in `*which` 0 when `first` is the one set, else 1. When both are set as the
// wait ends, 0 (the first wins; on POSIX also when `first` was set at any moment of
// the wait). False (kErrorInvalidArgument) when a handle is null.
bool eventWaitFirstOfTwo(EventHandle first, EventHandle second, uint32_t* which);
