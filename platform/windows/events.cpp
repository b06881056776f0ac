// Events are Win32 manual-reset event objects; the handle is the event. A SetEvent
// satisfies every wait pending on the event at that moment, before it returns, so a
// ResetEvent that follows cannot take the release back from a waiter.
#include "platform/events.h"

#include <windows.h>

#include "platform/last_error.h"
#include "platform/shared/event_sleeper.h"

namespace {

HANDLE handleOf(EventHandle event) {
  return reinterpret_cast<HANDLE>(event);
}

}  // namespace

EventHandle eventCreate() {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) {
    return nullptr;  // CreateEventA's code
  }
  return reinterpret_cast<EventHandle>(event);
}

bool eventSet(EventHandle event) {
  if (event == nullptr) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  return SetEvent(handleOf(event)) != 0;
}

bool eventReset(EventHandle event) {
  if (event == nullptr) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  return ResetEvent(handleOf(event)) != 0;
}

bool eventWait(EventHandle event) {
  if (event == nullptr) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  DWORD result = WaitForSingleObject(handleOf(event), INFINITE);
  if (result == WAIT_OBJECT_0) {
    return true;
  }
  if (result != WAIT_FAILED) {
    setLastErrorCode(kErrorInvalidArgument);  // an abandoned mutex: not an event
  }
  return false;
}

bool eventWaitFirstOfTwo(EventHandle first, EventHandle second, uint32_t* which) {
  if (first == nullptr || second == nullptr || which == nullptr) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  // With more than one object signalled, the wait reports the lowest index: the first.
  const HANDLE handles[2] = {handleOf(first), handleOf(second)};
  DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (result == WAIT_OBJECT_0 || result == WAIT_OBJECT_0 + 1) {
    *which = result - WAIT_OBJECT_0;
    return true;
  }
  if (result != WAIT_FAILED) {
    setLastErrorCode(kErrorInvalidArgument);  // an abandoned mutex: not an event
  }
  return false;
}

bool eventAttachSleeper(EventHandle event, const EventSleeper* sleeper) {
  if (event == nullptr || sleeper == nullptr) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  return false;  // a wait on Win32 events sleeps in the system
}
