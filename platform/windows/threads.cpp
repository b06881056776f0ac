#include "platform/threads.h"

#include <windows.h>

namespace {
DWORD WINAPI runEntry(LPVOID entry) {
  reinterpret_cast<void (*)()>(entry)();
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
