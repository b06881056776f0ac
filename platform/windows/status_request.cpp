// Status requests are Ctrl-Break at the program's console (CTRL_BREAK_EVENT, or
// GenerateConsoleCtrlEvent from another program of the console), and for a service the
// service control manager's control 128 (service.cpp). The system runs the
// console control handler on a thread it creates for each event, never inside the
// interrupted code, so the program's handler is called right there, under a lock that
// makes requests that come together wait their turn. The handler answers TRUE: the
// request is served, and the default handler, which would end the process, is not
// called. The stops' handler (stop_signals.cpp) passes Ctrl-Break on to this one.
#include "platform/status_request.h"

#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/last_error.h"
#include "service_hooks.h"

namespace {

std::atomic<void (*)()> serve{nullptr};

BOOL WINAPI onControl(DWORD event) {
  if (event != CTRL_BREAK_EVENT) {
    return FALSE;
  }
  return statusRequestAnswer() ? TRUE : FALSE;
}

}  // namespace

bool statusRequestAnswer() {
  void (*handler)() = serve.load();
  if (handler == nullptr) {
    return false;
  }
  static std::mutex oneAtATime;
  std::lock_guard lock(oneAtATime);
  handler();
  return true;
}

bool statusRequestListen(void (*handler)()) {
  void (*none)() = nullptr;
  if (handler == nullptr || !serve.compare_exchange_strong(none, handler)) {
    setLastErrorCode(kErrorInvalidArgument);
    return false;
  }
  if (!SetConsoleCtrlHandler(onControl, TRUE)) {
    uint32_t code = getLastErrorCode();
    serve.store(nullptr);
    setLastErrorCode(code);
    return false;
  }
  return true;
}
