#include "platform/events.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "platform/last_error.h"

// Every event shares one mutex and one condition variable: a wait on two events then
// needs no registration with either, and a set can never slip between a waiter's
// test and its sleep. The system has a handful of events, so the occasional wake-up
// of a waiter whose events did not change costs nothing that matters.
//
// A set releases every thread waiting at that moment, even when a reset follows before
// a released thread gets the mutex back: each set is counted, and a waiter wakes when
// the count has moved since it began, whatever the state is by then.
struct EventRecord {
  bool isSet = false;
  uint64_t sets = 0;  // the number of sets that found the event reset
};

namespace {

// Threads that never end (the trap receiver, a monitor's loop) may still wait on or set
// events while the process exits, so the shared state is never destroyed, and every
// event stays reachable from here for as long as the process lives.
struct EventState {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<EventRecord*> events;
};

EventState& state() {
  static EventState* shared = new EventState;
  return *shared;
}

}  // namespace

EventHandle eventCreate() {
  EventHandle event = new (std::nothrow) EventRecord;
  if (event == nullptr) {
    setLastErrorCode(ENOMEM);
    return nullptr;
  }
  std::lock_guard lock(state().mutex);
  try {
    state().events.push_back(event);
  } catch (const std::bad_alloc&) {
    delete event;
    setLastErrorCode(ENOMEM);
    return nullptr;
  }
  return event;
}

bool eventSet(EventHandle event) {
  if (event == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  {
    std::lock_guard lock(state().mutex);
    if (event->isSet) {
      return true;
    }
    event->isSet = true;
    ++event->sets;
  }
  state().changed.notify_all();
  return true;
}

bool eventReset(EventHandle event) {
  if (event == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  std::lock_guard lock(state().mutex);
  event->isSet = false;
  return true;
}

bool eventWait(EventHandle event) {
  if (event == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  std::unique_lock lock(state().mutex);
  const uint64_t seen = event->sets;
  state().changed.wait(lock, [event, seen] { return event->isSet || event->sets != seen; });
  return true;
}

bool eventWaitFirstOfTwo(EventHandle first, EventHandle second, uint32_t* which) {
  if (first == nullptr || second == nullptr || which == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  std::unique_lock lock(state().mutex);
  const uint64_t seenFirst = first->sets;
  const uint64_t seenSecond = second->sets;
  auto released = [](EventHandle event, uint64_t seen) {
    return event->isSet || event->sets != seen;
  };
  state().changed.wait(lock,
                       [&] { return released(first, seenFirst) || released(second, seenSecond); });
  *which = released(first, seenFirst) ? 0 : 1;
  return true;
}
