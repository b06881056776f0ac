#include "test_system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winsock2.h>
#include <winternl.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace testsys {

const bool kEnvironmentKeepsEmptyValues = false;

void setEnvironment(const char* name, const char* value) {
  // _putenv_s changes the C runtime's copy, which getenv reads, and the process's own.
  _putenv_s(name, value == nullptr ? "" : value);
}

bool runningUnderWine() {
  // Wine's ntdll has entry points of its own; Windows' has none of them.
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}

std::string processTag() {
  return std::to_string(GetCurrentProcessId());
}

std::string hostName() {
  char name[MAX_COMPUTERNAME_LENGTH + 256] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) {
    return "";
  }
  return name;
}

std::FILE* openInput(const std::string& bytes) {
  // A file of the test's own in the temporary folder, deleted when closed ("D").
  char folder[MAX_PATH + 1] = {};
  char path[MAX_PATH + 1] = {};
  if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, "pel", 0, path) == 0) {
    return nullptr;
  }
  std::FILE* in = std::fopen(path, "w+bD");
  if (in == nullptr) {
    DeleteFileA(path);
    return nullptr;
  }
  if (std::fwrite(bytes.data(), 1, bytes.size(), in) != bytes.size() ||
      std::fseek(in, 0, SEEK_SET) != 0) {
    std::fclose(in);
    return nullptr;
  }
  return in;
}

std::FILE* openEndedPipe(const std::string& bytes) {
  int fds[2];
  if (_pipe(fds, 4096, _O_BINARY) != 0) {
    return nullptr;
  }
  bool written = _write(fds[1], bytes.data(), static_cast<unsigned>(bytes.size())) ==
                 static_cast<int>(bytes.size());
  _close(fds[1]);
  std::FILE* in = written ? _fdopen(fds[0], "r") : nullptr;
  if (in == nullptr) {
    _close(fds[0]);
  }
  return in;
}

namespace {

using SocketOpen = SOCKET(WSAAPI*)(int, int, int, LPWSAPROTOCOL_INFOW, GROUP, DWORD);
SocketOpen systemSocketOpen = nullptr;

SOCKET WSAAPI socketOpenWithoutIpv6(int family, int type, int protocol, LPWSAPROTOCOL_INFOW info,
                                    GROUP group, DWORD flags) {
  if (family == AF_INET6) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  return systemSocketOpen(family, type, protocol, info, group, flags);
}

// patchImport points every entry of this program's import table that holds `target` at
// `replacement`; false when none does. The program's own calls of a system function go
// through that table.
bool patchImport(void* target, void* replacement) {
  auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) {
    return false;
  }
  bool patched = false;
  for (auto* module =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       module->Name != 0; ++module) {
    for (auto* entry = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
         entry->u1.Function != 0; ++entry) {
      if (reinterpret_cast<void*>(entry->u1.Function) != target) {
        continue;
      }
      DWORD before = 0;
      if (!VirtualProtect(&entry->u1.Function, sizeof entry->u1.Function, PAGE_READWRITE,
                          &before)) {
        return false;
      }
      entry->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&entry->u1.Function, sizeof entry->u1.Function, before, &before);
      patched = true;
    }
  }
  return patched;
}

}  // namespace

bool refuseIpv6Sockets() {
  HMODULE sockets = GetModuleHandleA("ws2_32.dll");
  if (sockets == nullptr) {
    return false;
  }
  systemSocketOpen =
      reinterpret_cast<SocketOpen>(reinterpret_cast<void*>(GetProcAddress(sockets, "WSASocketW")));
  return systemSocketOpen != nullptr &&
         patchImport(reinterpret_cast<void*>(systemSocketOpen),
                     reinterpret_cast<void*>(&socketOpenWithoutIpv6));
}

bool failAllocations(bool) {
  return false;  // the process heap, behind the shared allocator, cannot be made to fail
}

ThreadTag currentThread() {
  return GetCurrentThreadId();
}

namespace {

// The parts of the system's process and thread records that are read here, as
// NtQuerySystemInformation(SystemProcessInformation) lays them out on 64-bit Windows.
struct ThreadRecord {
  LARGE_INTEGER times[3];
  ULONG waitTime;
  PVOID startAddress;
  CLIENT_ID clientId;
  LONG priority;
  LONG basePriority;
  ULONG contextSwitches;
  ULONG threadState;
  ULONG waitReason;
};

constexpr ULONG kThreadInitialized = 0;
constexpr ULONG kThreadWaiting = 5;

}  // namespace

// The thread's state from the system's list of processes and their threads.
Blocked threadBlocked(ThreadTag thread) {
  using Query = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) {
    return Blocked::kUnknown;
  }
  std::vector<uint8_t> buffer(1 << 20);
  ULONG needed = 0;
  NTSTATUS status = 0;
  for (int tries = 0; tries < 8; ++tries) {
    status =
        query(SystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status != static_cast<NTSTATUS>(0xC0000004L)) {  // STATUS_INFO_LENGTH_MISMATCH
      break;
    }
    buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 65536));
  }
  if (status != 0) {
    return Blocked::kUnknown;
  }
  const DWORD self = GetCurrentProcessId();
  size_t offset = 0;
  for (int processes = 0; processes < 100000; ++processes) {
    const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(&buffer[offset]);
    if (reinterpret_cast<uintptr_t>(process->UniqueProcessId) == self) {
      const auto* threads = reinterpret_cast<const ThreadRecord*>(process + 1);
      for (ULONG i = 0; i < process->NumberOfThreads; ++i) {
        if (reinterpret_cast<uintptr_t>(threads[i].clientId.UniqueThread) == thread) {
          // A thread that has run is never still Initialized (0): a system that says so
          // does not keep the states (Wine).
          if (threads[i].threadState == kThreadInitialized) {
            return Blocked::kUnknown;
          }
          return threads[i].threadState == kThreadWaiting ? Blocked::kYes : Blocked::kNo;
        }
      }
      return Blocked::kUnknown;
    }
    if (process->NextEntryOffset == 0) {
      break;
    }
    offset += process->NextEntryOffset;
  }
  return Blocked::kUnknown;
}

namespace {

// The trees the tests' registry files write, deleted before and after each fixture.
struct Tree {
  HKEY root;
  const char* path;
};
const Tree kTestTrees[] = {
    {HKEY_LOCAL_MACHINE, "Software\\Kestrova"},
    {HKEY_LOCAL_MACHINE, "Software\\Test"},
    {HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Services\\snmp"},
    {HKEY_CURRENT_USER, "System\\CurrentControlSet\\Services\\snmp"},
};

bool deleteTestTrees() {
  bool ok = true;
  for (const Tree& tree : kTestTrees) {
    LSTATUS status = RegDeleteTreeA(tree.root, tree.path);
    ok = ok && (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND);
  }
  return ok;
}

// windowsPath gives the path as Windows programs name it: a POSIX path is on drive Z:,
// which Wine maps to the root of the file system.
std::string windowsPath(const std::string& path) {
  std::string out = path;
  if (!out.empty() && out[0] == '/') {
    out = "Z:" + out;
  }
  for (char& c : out) {
    if (c == '/') {
      c = '\\';
    }
  }
  return out;
}

// importRegistryFile runs `regedit /S <file>` and waits for it, a minute at most.
bool importRegistryFile(const std::string& path) {
  std::string command = "regedit.exe /S \"" + windowsPath(path) + "\"";
  std::vector<char> line(command.begin(), command.end());
  line.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  DWORD waited = WaitForSingleObject(process.hProcess, 60000);
  DWORD status = 1;
  bool ok = waited == WAIT_OBJECT_0 && GetExitCodeProcess(process.hProcess, &status) && status == 0;
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 1);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return ok;
}

}  // namespace

RegistryFixture::RegistryFixture(const std::string& path) {
  ok_ = deleteTestTrees();
  if (ok_ && GetFileAttributesA(windowsPath(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
    ok_ = importRegistryFile(path);
  }
}

RegistryFixture::~RegistryFixture() {
  deleteTestTrees();
}

bool threadSleepsIn(ThreadTag, const char*) {
  return false;
}

ThreadTag threadNamed(const char*) {
  return 0;
}

uint64_t threadSwitches(ThreadTag) {
  return UINT64_MAX;
}

WriteCapture::WriteCapture() = default;

WriteCapture::~WriteCapture() = default;

std::vector<std::string> WriteCapture::writes() {
  return {};
}

}  // namespace testsys
