#include "platform/events.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/last_error.h"

// Every event shares one mutex and one condition variable: a wait on two events then
// needs no registration with either, and a set can never slip between a waiter's
// test and its sleep. The system has a handful of events, so the occasional wake-up
// of a waiter whose events did not change costs nothing that matters.
struct EventRecord {
  bool isSet = false;
};

namespace {
std::mutex eventMutex;
std::condition_variable eventChanged;
}  // namespace

EventHandle eventCreate() {
  EventHandle event = new (std::nothrow) EventRecord;
  if (event == nullptr) {
    setLastErrorCode(ENOMEM);
  }
  return event;
}

bool eventSet(EventHandle event) {
  if (event == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  {
    std::lock_guard lock(eventMutex);
    if (event->isSet) {
      return true;
    }
    event->isSet = true;
  }
  eventChanged.notify_all();
  return true;
}

bool eventReset(EventHandle event) {
  if (event == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  std::lock_guard lock(eventMutex);
  event->isSet = false;
  return true;
}

bool eventWait(EventHandle event) {
  if (event == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  std::unique_lock lock(eventMutex);
  eventChanged.wait(lock, [event] { return event->isSet; });
  return true;
}

bool eventWaitFirstOfTwo(EventHandle first, EventHandle second, uint32_t* which) {
  if (first == nullptr || second == nullptr || which == nullptr) {
    setLastErrorCode(EINVAL);
    return false;
  }
  std::unique_lock lock(eventMutex);
  eventChanged.wait(lock, [first, second] { return first->isSet || second->isSet; });
  *which = first->isSet ? 0 : 1;
  return true;
}
