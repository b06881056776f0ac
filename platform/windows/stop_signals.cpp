// The stops are a console's control events: Ctrl-C (CTRL_C_EVENT), the console window
// closed, the user logging off and the system shutting down. (Ctrl-Break is the status
// request, platform/windows/status_request.cpp.) The system runs the console control
// handlers on a thread it creates for the event, one event at a time (a handler that
// has not returned holds up the next event); when every handler returns FALSE, the
// default one ends the process with STATUS_CONTROL_C_EXIT.
//
// The first stop's handler records the stop and wakes the platform's thread that calls
// the program's handler. For Ctrl-C it then answers TRUE: the process goes on, and a
// second Ctrl-C reaches the handler again, which answers FALSE then, so that the default
// handler ends the process there and then. For a close, logoff or shutdown the process
// ends as soon as the handler returns, so the handler holds the delivery until
// stopSignalsEnd releases it, and answers FALSE then; meanwhile no further event is
// delivered, and Windows ends the process itself a few seconds after such an event.
// stopSignalsEnd ends a process whose stop is not held with STATUS_CONTROL_C_EXIT,
// which is what the default handler gives on Windows (Wine's gives 0).
//
// A service's stops are the stop and shutdown controls of the service control manager
// (service.cpp), begun with stopSignalsBegin; before the process ends, the service
// reports itself stopped. The console's logoff and shutdown events, which a service gets
// for every user who logs off and beside the SCM's shutdown, are passed over then.
#include "platform/stop_signals.h"

#include <windows.h>

#include <atomic>

#include "platform/last_error.h"
#include "platform/threads.h"
#include "service_hooks.h"

namespace {

std::atomic<bool> caught{false};
// Whether the stops reach the program's handler: stopSignalsCatch succeeded.
std::atomic<bool> serving{false};
// Set by the first stop: 1 + its kind, 0 until one comes.
std::atomic<int> firstStop{0};
// Whether a console delivery (a close, logoff or shutdown) waits on `released` to let the
// default handler end the process; written before `begun` is set, so stopSignalsEnd
// (after the program's handler, which comes after `begun`) sees it.
std::atomic<bool> deliveryHeld{false};
// Set once, by the first stop: the program's handler runs.
HANDLE begun = nullptr;
// Set by stopSignalsEnd: the held delivery goes on to the default handler.
HANDLE released = nullptr;

bool isStop(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
         event == CTRL_SHUTDOWN_EVENT;
}

StopKind kindOf(DWORD event) {
  if (event == CTRL_C_EVENT) {
    return StopKind::kInterrupt;
  }
  return event == CTRL_LOGOFF_EVENT ? StopKind::kHangUp : StopKind::kTerminate;
}

// firstOf records `kind` as the first stop and says whether it was the first.
bool firstOf(StopKind kind) {
  int none = 0;
  return firstStop.compare_exchange_strong(none, 1 + static_cast<int>(kind));
}

// endAsByDefault ends the process as the default handler does; a service tells the
// service control manager first that it has stopped.
[[noreturn]] void endAsByDefault() {
  serviceStopped();
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

BOOL WINAPI onControl(DWORD event) {
  // A service gets logoff for every user who logs off, and shutdown from the service
  // control manager anyway: its stop comes from there.
  if ((event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) && serviceStarted()) {
    return TRUE;
  }
  if (!isStop(event)) {
    return FALSE;  // for the next handler (the status request's) or the default
  }
  if (!firstOf(kindOf(event))) {
    return FALSE;  // a second stop: the default handler ends the process now
  }
  if (event == CTRL_C_EVENT) {
    SetEvent(begun);
    return TRUE;  // handled: the process goes on to its end
  }
  deliveryHeld.store(true);
  SetEvent(begun);
  WaitForSingleObject(released, INFINITE);
  return FALSE;
}

void serve(void (*onStop)()) {
  WaitForSingleObject(begun, INFINITE);
  onStop();
}

}  // namespace

bool stopSignalsCatch(void (*onStop)()) {
  if (onStop == nullptr || caught.exchange(true)) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  begun = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (begun == nullptr || released == nullptr) {
    return false;  // CreateEventW's code
  }
  if (!threadStartWorker([onStop] { serve(onStop); })) {
    return false;
  }
  // Ctrl-C ignored since the start (SetConsoleCtrlHandler(NULL, TRUE), inherited, or a
  // new process group) never reaches a handler: it stays ignored.
  if (!SetConsoleCtrlHandler(onControl, TRUE)) {
    return false;
  }
  serving.store(true);
  return true;
}

void stopSignalsBegin(StopKind kind) {
  if (!serving.load() || !firstOf(kind)) {
    endAsByDefault();
  }
  SetEvent(begun);
}

void stopSignalsEnd() {
  if (deliveryHeld.load()) {
    // The default handler ends the process once the held delivery goes on. Should
    // anything keep the process alive past it, it ends the way that handler ends it.
    SetEvent(released);
    Sleep(30000);
  }
  endAsByDefault();
}
