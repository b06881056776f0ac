// console_event: delivers a console control event to a running program as Windows
// delivers it, with a thread of that process that runs kernelbase's CtrlRoutine (loaded
// at the same address in every process). Wine delivers only Ctrl-C of its own (on
// SIGINT); the end-to-end tests send Ctrl-Break this way.
//
//   console_event.exe IMAGE EVENT
//
// IMAGE is the program's file name (harkel.exe), of which exactly one must run; EVENT
// the event's number (0 Ctrl-C, 1 Ctrl-Break, 2 close). Exit status 0 once the event's
// handlers have returned, 2 for a usage error, 1 otherwise, with the reason on
// standard error.
#include <windows.h>
// after <windows.h>, which it needs
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// processOf is the id of the one process whose image is `image`, 0 for none or several.
DWORD processOf(const char* image) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return 0;
  }
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  DWORD found = 0;
  int count = 0;
  for (BOOL more = Process32First(snapshot, &entry); more && count < 100000;
       more = Process32Next(snapshot, &entry)) {
    if (_stricmp(entry.szExeFile, image) == 0) {
      found = entry.th32ProcessID;
      ++count;
    }
  }
  CloseHandle(snapshot);
  return count == 1 ? found : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: console_event IMAGE EVENT\n");
    return 2;
  }
  DWORD event = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  DWORD id = processOf(argv[1]);
  if (id == 0) {
    std::fprintf(stderr, "console_event: not one process of %s\n", argv[1]);
    return 1;
  }
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine")));
  HANDLE process =
      OpenProcess(PROCESS_CREATE_THREAD | PROCESS_QUERY_INFORMATION | PROCESS_VM_OPERATION |
                      PROCESS_VM_WRITE | PROCESS_VM_READ | SYNCHRONIZE,
                  FALSE, id);
  if (routine == nullptr || process == nullptr) {
    std::fprintf(stderr, "console_event: cannot reach process %lu (%lu)\n", id, GetLastError());
    return 1;
  }
  HANDLE thread =
      CreateRemoteThread(process, nullptr, 0, routine,
                         reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  if (thread == nullptr) {
    std::fprintf(stderr, "console_event: no thread in process %lu (%lu)\n", id, GetLastError());
    return 1;
  }
  // The handlers have returned when the thread ends, or the process has.
  HANDLE ends[2] = {thread, process};
  DWORD waited = WaitForMultipleObjects(2, ends, FALSE, 30000);
  CloseHandle(thread);
  CloseHandle(process);
  if (waited == WAIT_TIMEOUT) {
    std::fprintf(stderr, "console_event: the handlers did not return within 30 s\n");
    return 1;
  }
  return 0;
}
