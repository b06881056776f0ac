// The stops are a console's control events: Ctrl-C (CTRL_C_EVENT), the console window
// closed, the user logging off and the system shutting down. (Ctrl-Break is the status
// request, platform/windows/status_request.cpp.) The system runs a console control
// handler on a thread it creates for the event; when every handler returns FALSE, the
// default one ends the process with STATUS_CONTROL_C_EXIT. The handler here records
// the stop and looks at the deferral depth; with no deferral open it returns FALSE at
// once, so the stop ends the process as it would without us. With one open, it waits
// until the outermost stopSignalsAllow releases it and returns FALSE then. (Windows ends
// the process anyway a few seconds after a close, logoff or shutdown event, waiting or
// not.)
//
// The two flags are sequentially consistent, as on POSIX: the handler writes the stop
// and then reads the depth, the deferring thread writes the depth and then reads the
// stop, so at least one of them sees the other's write. A deferring thread that sees
// the stop releases the handler and waits for the process to end.
#include "platform/stop_signals.h"

#include <windows.h>

#include <atomic>

#include "platform/last_error.h"

namespace {

// 1 + the first stop's event code (CTRL_C_EVENT is 0), 0 until one comes.
std::atomic<DWORD> pendingStop{0};
// Open stopSignalsDefer pairs; changed by the deferring thread only.
std::atomic<int> deferrals{0};
// Set once the deferred work is done (or never begun): the waiting handler goes on.
HANDLE released = nullptr;

bool isStop(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
         event == CTRL_SHUTDOWN_EVENT;
}

BOOL WINAPI onControl(DWORD event) {
  if (!isStop(event)) {
    return FALSE;  // for the next handler (the status request's) or the default
  }
  DWORD none = 0;
  pendingStop.compare_exchange_strong(none, event + 1);
  if (deferrals.load() != 0) {
    WaitForSingleObject(released, INFINITE);
  }
  return FALSE;
}

// endAsStopped lets the waiting handler go on to end the process, as the stop ends it,
// and waits for that. Should anything keep the process alive past the handler, it ends
// the way the default handler ends it.
[[noreturn]] void endAsStopped() {
  SetEvent(released);
  Sleep(30000);
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace

bool stopSignalsCatch() {
  if (released == nullptr) {
    released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (released == nullptr) {
      return false;  // CreateEventW's code
    }
  }
  // Ctrl-C ignored since the start (SetConsoleCtrlHandler(NULL, TRUE), inherited, or a
  // new process group) never reaches a handler: it stays ignored.
  return SetConsoleCtrlHandler(onControl, TRUE) != 0;
}

void stopSignalsDefer() {
  if (deferrals.fetch_add(1) == 0 && pendingStop.load() != 0) {
    endAsStopped();
  }
}

void stopSignalsAllow() {
  if (deferrals.fetch_sub(1) == 1 && pendingStop.load() != 0) {
    endAsStopped();
  }
}
