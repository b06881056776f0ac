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
struct EventRecord {
  bool isSet = false;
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
  state().changed.wait(lock, [event] { return event->isSet; });
  return true;
}

bool eventWaitFirstOfTwo(EventHandle first, EventHandle second, uint32_t* which) {
  if (first == nullptr || second == nullptr || which == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  std::unique_lock lock(state().mutex);
  state().changed.wait(lock, [first, second] { return first->isSet || second->isSet; });
  *which = first->isSet ? 0 : 1;
  return true;
}
