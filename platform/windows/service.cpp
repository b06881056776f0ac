// A program as a Windows service: its run under the service control manager
// (--service); its registration (--install-service, --uninstall-service) is
// service_install.cpp's.
//
// The SCM starts the command line that --install-service recorded. The main thread
// connects to the SCM in StartServiceCtrlDispatcherA, which runs serviceMain on a thread
// of its own and then, on the main thread, the control handler for every control the
// SCM sends, until the service reports it has stopped. serviceMain reports
// START_PENDING and runs the program's work there; the work reports RUNNING once it
// works (serviceNotifyReady), and STOPPED goes out when the work returns or a stop ends the
// process. A stop or shutdown control is reported STOP_PENDING, with a wait hint, at
// once, and then begins the stop that Ctrl-C begins at a console (stop_signals.cpp),
// which reports STOPPED just before it ends the process. Control 128 is a status
// request, answered on the handler's thread as Ctrl-Break is on the console's.
#include "platform/service.h"

#include <windows.h>

#include <atomic>
#include <new>
#include <string>

#include "platform/command_line.h"
#include "platform/last_error.h"
#include "platform/mutex.h"
#include "platform/stop_signals.h"
#include "service_folder.h"
#include "service_hooks.h"

namespace {

// The SCM's user-defined control that is a status request (sc control harkel 128).
constexpr DWORD kStatusRequestControl = 128;
// The one message of the program's message table (packaging/windows/events.mc): its
// text is the event's one string.
constexpr DWORD kStartFailedEvent = 1;
// The most of what the program wrote while it started that an event keeps: an event's
// string may hold 31,839 characters.
constexpr size_t kKeptOutputLimit = 16 * 1024;
struct ServiceState {
  std::atomic<bool> started{false};  // --service was given
  const ServiceDefinition* definition = nullptr;
  int (*work)() = nullptr;
  int workStatus = 0;
  Mutex mutex;  // the handler's thread reads what it guards too
  SERVICE_STATUS_HANDLE handle GUARDED_BY(mutex) = nullptr;
  SERVICE_STATUS status GUARDED_BY(mutex){};
  uint32_t exitCode GUARDED_BY(mutex) = 0;  // the service-specific code of a start that failed
  bool keeping GUARDED_BY(mutex) = false;   // the program's output is kept, until it runs
  std::string kept GUARDED_BY(mutex);
};

// Never destroyed: the handler's thread and a stop may use it while the process ends.
ServiceState& state() {
  static ServiceState* shared = new ServiceState;
  return *shared;
}

// report tells the SCM the service's state, with `waitHint` for a pending one. A stop
// that has begun is never reported running again.
void report(ServiceState& s, DWORD current, DWORD waitHint) REQUIRES(s.mutex) {
  if (s.handle == nullptr || s.status.dwCurrentState == SERVICE_STOPPED ||
      (s.status.dwCurrentState == SERVICE_STOP_PENDING && current == SERVICE_RUNNING)) {
    return;
  }
  bool pending = current == SERVICE_START_PENDING || current == SERVICE_STOP_PENDING;
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwCurrentState = current;
  s.status.dwControlsAccepted =
      current == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.status.dwWaitHint = pending ? waitHint : 0;
  s.status.dwCheckPoint = pending ? s.status.dwCheckPoint + 1 : 0;
  if (current == SERVICE_STOPPED) {
    s.status.dwWin32ExitCode = s.exitCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    s.status.dwServiceSpecificExitCode = s.exitCode;
  }
  SetServiceStatus(s.handle, &s.status);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  ServiceState& s = state();
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      {
        MutexLock lock(s.mutex);
        report(s, SERVICE_STOP_PENDING, kServiceStopWaitMs);
      }
      stopSignalsBegin(StopKind::kTerminate);  // as Ctrl-C at a console
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    case kStatusRequestControl:
      return statusRequestAnswer() ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, char**) {
  ServiceState& s = state();
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExA(s.definition->name, onControl, nullptr);
  if (handle == nullptr) {
    s.workStatus = 1;  // the SCM cannot be told anything: it sees the process end
    return;
  }
  {
    MutexLock lock(s.mutex);
    s.handle = handle;
    report(s, SERVICE_START_PENDING, kServiceStartWaitMs);
  }
  int status = s.work();
  MutexLock lock(s.mutex);
  s.workStatus = status;
  if (status != 0 && s.exitCode == 0) {
    s.exitCode = static_cast<uint32_t>(status);
  }
  report(s, SERVICE_STOPPED, 0);
}

// writeEvent writes `text` to the Application event log as an error of the source
// `source`; a log that cannot be written to is passed over.
void writeEvent(const char* source, const std::string& text) {
  HANDLE log = RegisterEventSourceA(nullptr, source);
  if (log == nullptr) {
    return;
  }
  const char* strings[] = {text.c_str()};
  ReportEventA(log, EVENTLOG_ERROR_TYPE, 0, kStartFailedEvent, nullptr, 1, 0, strings, nullptr);
  DeregisterEventSource(log);
}

bool startedAsService(const SystemOptionCall&) {
  ServiceState& s = state();
  MutexLock lock(s.mutex);
  s.started = true;
  s.keeping = true;
  return true;
}

// serviceOutputLocation gives the machine's folder for the data of programs
// (%ProgramData%) and the service's own output file below it, in Windows' form:
// "Pellamy\harkel\traps.log".
bool serviceOutputLocation(const ServiceDefinition& service, std::string* base,
                           std::string* relative) {
  char folder[MAX_PATH];
  DWORD length = GetEnvironmentVariableA("ProgramData", folder, sizeof folder);
  if (length == 0 || length >= sizeof folder) {
    SetLastError(length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  base->assign(folder, length);
  relative->clear();
  for (const char* c = service.outputFile; *c != '\0'; ++c) {
    *relative += *c == '/' ? '\\' : *c;
  }
  return true;
}

}  // namespace

// The system's option of a service (command_line.cpp).
bool serviceStartedOption(const SystemOptionCall& call) {
  return startedAsService(call);
}

bool serviceStarted() {
  return state().started;
}

bool serviceRun(const ServiceDefinition& service, int (*work)(), int* status) {
  ServiceState& s = state();
  if (!s.started) {
    *status = work();
    return true;
  }
  s.definition = &service;
  s.work = work;
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<char*>(service.name), serviceMain},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    return false;
  }
  MutexLock lock(s.mutex);
  *status = s.workStatus;
  return true;
}

bool serviceOutputFile(const ServiceDefinition& service, std::string* path, std::string* link) {
  link->clear();
  try {
    std::string base;
    std::string relative;
    if (!serviceOutputLocation(service, &base, &relative) ||
        !serviceFolderPrepare(base, relative, link)) {
      return false;
    }
    *path = base;
    if (!path->empty() && path->back() != '\\') {
      *path += '\\';
    }
    *path += relative;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  return true;
}

void serviceReportRunning() {
  ServiceState& s = state();
  MutexLock lock(s.mutex);
  s.keeping = false;
  std::string().swap(s.kept);
  report(s, SERVICE_RUNNING, 0);
}

void serviceReportStopping() {
  ServiceState& s = state();
  MutexLock lock(s.mutex);
  report(s, SERVICE_STOP_PENDING, kServiceStopWaitMs);
}

void serviceFailed(uint32_t exitCode) {
  ServiceState& s = state();
  std::string text;
  {
    MutexLock lock(s.mutex);
    if (!s.started) {
      return;
    }
    s.exitCode = exitCode;
    s.keeping = false;
    text.swap(s.kept);
  }
  // The event's text with Windows' line ends, and without the blank lines at its end.
  try {
    std::string lines;
    for (char c : text) {
      if (c == '\n') {
        lines += '\r';
      }
      lines += c;
    }
    while (!lines.empty() && (lines.back() == '\n' || lines.back() == '\r')) {
      lines.pop_back();
    }
    writeEvent(s.definition->name, lines);
  } catch (const std::bad_alloc&) {
    writeEvent(s.definition->name, std::string());
  }
}

void serviceKeepOutput(const void* data, size_t size) {
  ServiceState& s = state();
  if (!s.started) {
    return;
  }
  MutexLock lock(s.mutex);
  if (s.keeping && s.kept.size() < kKeptOutputLimit) {
    size_t room = kKeptOutputLimit - s.kept.size();
    try {
      s.kept.append(static_cast<const char*>(data), size < room ? size : room);
    } catch (const std::bad_alloc&) {
      s.keeping = false;  // the event then has what was kept before
    }
  }
}

void serviceStopped() {
  ServiceState& s = state();
  MutexLock lock(s.mutex);
  report(s, SERVICE_STOPPED, 0);
}
