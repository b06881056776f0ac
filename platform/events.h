// Manual-reset events. An event is either set or reset; it starts reset. Setting it
// releases every thread waiting on it at that moment (even when the event is reset
// again before such a thread runs), and it stays set, letting every later wait
// return at once, until it is reset. Resetting an event does not wake or disturb a
// thread already waiting on it: that thread goes on waiting for the next set.
// A set that happens before a wait begins is never lost: the wait sees it.
// All operations are safe from any number of threads at once; a set or reset
// happens-before the return of every wait that observes it. Events live as long as
// the process; there is no destroy.
#pragma once

#include <cstdint>

using EventHandle = struct EventRecord*;

// eventCreate returns a new reset event, or null (last-error code ENOMEM).
EventHandle eventCreate();

// eventSet and eventReset return false (last-error code EINVAL) for a null handle.
bool eventSet(EventHandle event);
bool eventReset(EventHandle event);

// eventWait waits without a time limit until `event` is set. False (EINVAL) for a
// null handle.
bool eventWait(EventHandle event);

// eventWaitFirstOfTwo waits without a time limit until either event is set and
// stores in `*which` 0 when `first` is set (or was set during the wait), else 1. When
// both are, 0 (the first wins). False (EINVAL) when a handle is null.
bool eventWaitFirstOfTwo(EventHandle first, EventHandle second, uint32_t* which);
