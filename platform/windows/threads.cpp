#include "platform/threads.h"

#include <windows.h>

#include <memory>
#include <new>
#include <utility>

#include "platform/last_error.h"

namespace {
DWORD WINAPI runEntry(LPVOID entry) {
  reinterpret_cast<void (*)()>(entry)();
  return 0;
}

DWORD WINAPI runWork(LPVOID held) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(held));
  (*work)();
  return 0;
}
}  // namespace

bool threadStart(void (*entry)()) {
  HANDLE thread = CreateThread(nullptr, 0, runEntry, reinterpret_cast<LPVOID>(entry), 0, nullptr);
  if (thread == nullptr) {
    return false;  // CreateThread's code
  }
  // The thread is never joined: its handle is not needed.
  CloseHandle(thread);
  return true;
}

void threadExit() {
  ExitThread(0);
}

void sleepMilliseconds(uint32_t milliseconds) {
  // INFINITE is all ones: a wait that long is split so that the call still returns.
  while (milliseconds >= INFINITE) {
    Sleep(INFINITE - 1);
    milliseconds -= INFINITE - 1;
  }
  Sleep(milliseconds);
}

bool threadStartWorker(std::function<void()> work) {
  // Windows has no asynchronous signals to keep away from a thread (a console's control
  // events come on threads of their own): a worker is a thread like any other.
  auto* held = new (std::nothrow) std::function<void()>(std::move(work));
  if (held == nullptr) {
    setLastErrorCode(kErrorNoMemory);
    return false;
  }
  HANDLE thread = CreateThread(nullptr, 0, runWork, held, 0, nullptr);
  if (thread == nullptr) {
    uint32_t code = getLastErrorCode();
    delete held;
    setLastErrorCode(code);
    return false;
  }
  CloseHandle(thread);
  return true;
}

void threadSetName(const char*) {}
