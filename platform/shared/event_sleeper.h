// The seam between the trap receiver and each system's events (events.cpp): a sleeper
// that does the sleeping of a thread waiting on an event, in place of the system's own
// sleep. The trap receiver gives its event one, so that a thread waiting on the trap
// event sleeps in the trap socket and takes the datagram that wakes it.
#pragma once

#include "platform/events.h"

// A sleeper's three calls, with its context. The contract of events.h holds whatever
// they do: a waiter returns only when one of its events was released, and every set
// releases every thread waiting at that moment.
struct EventSleeper {
  // sleep blocks until wake is called, or until there is work for the waiting thread
  // (then true), or for no reason (false). It is called only after the waiter found its
  // events reset, and the waiter tests them again after each return.
  bool (*sleep)(void* context);
  // work is done by the waiter after sleep returned true; it may set events.
  void (*work)(void* context);
  // wake makes a sleep under way return, or the next one, at once. It is called by a
  // set of any event while a thread sleeps through the sleeper.
  void (*wake)(void* context);
  void* context;
};

// eventAttachSleeper makes the waits that include `event` sleep through `sleeper`, one
// thread at a time (a second waiter at once sleeps as ever), from now on. `sleeper`
// must live as long as the process; one event of the process may have one. False where
// the system's events take no sleeper (Windows), and (kErrorInvalidArgument) for a null
// handle or sleeper.
bool eventAttachSleeper(EventHandle event, const EventSleeper* sleeper);
