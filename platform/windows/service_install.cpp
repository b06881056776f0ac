// A program's registration as a Windows service with the service control manager
// (--install-service, --uninstall-service); its run under the SCM is service.cpp's.
//
// The service runs as LocalSystem, the one built-in account that may read
// the SNMP service's ValidCommunities key on every Windows (its permissions may let only
// administrators and the system read it); LocalService may not. Its events are those of
// the Application event log's source of the service's name, whose messages are the
// program's own message table (EventMessageFile: the program itself). Unless it is given
// a file of its own, it writes to one in its folder under %ProgramData%, which only the
// system and the administrators may change: --install-service makes that folder, or takes
// it over from whoever made it, and so does the service whenever it starts
// (service_folder.cpp).
#include <windows.h>

#include <new>
#include <string>

#include "platform/command_line.h"
#include "platform/environment.h"
#include "platform/service.h"
#include "service_folder.h"
#include "service_hooks.h"

namespace {

// How often, and how long at most, --uninstall-service looks whether the service it
// stopped has stopped.
constexpr DWORD kStopPollMs = 250;
constexpr DWORD kStopLimitMs = 60000;

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr char kEventSourcesKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Handles of the SCM, closed when they go.
struct ScHandle {
  SC_HANDLE handle = nullptr;
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE h) : handle(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (handle != nullptr) {
      DWORD code = GetLastError();
      CloseServiceHandle(handle);
      SetLastError(code);
    }
  }
};

// registryResult makes a registry function's result the last-error code: true for
// ERROR_SUCCESS.
bool registryResult(LONG result) {
  if (result != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(result));
    return false;
  }
  return true;
}

// programPath gives the path of the running program's file.
bool programPath(std::string* path) {
  for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
    path->resize(size);
    DWORD length = GetModuleFileNameA(nullptr, path->data(), size);
    if (length == 0) {
      return false;
    }
    if (length < size) {
      path->resize(length);
      return true;
    }
  }
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  return false;
}

// absolutePath gives `path` made absolute against the current folder, as the service,
// which runs in another, needs it.
bool absolutePath(const char* path, std::string* out) {
  DWORD size = GetFullPathNameA(path, 0, nullptr, nullptr);
  if (size == 0) {
    return false;
  }
  out->resize(size);
  DWORD length = GetFullPathNameA(path, size, out->data(), nullptr);
  if (length == 0 || length >= size) {
    SetLastError(length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  out->resize(length);
  return true;
}

// appendArgument appends `argument` to a command line as the C runtime's parsing gives
// it back whole: as it is when it holds no blank and no quote, else between quotes, a
// quote escaped with a backslash and the backslashes before a quote doubled.
void appendArgument(std::string& line, const std::string& argument) {
  line += ' ';
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += argument;
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, '\\');
  line += '"';
}

// serviceCommandLine gives the command line the SCM starts the service with: the
// program, --service, and the program's options given beside --install-service, a
// file's path made absolute.
bool serviceCommandLine(const SystemOptionCall& call, const std::string& program,
                        std::string* line) {
  *line = "\"" + program + "\"";
  appendArgument(*line, "--service");
  for (size_t i = 0; i < call.optionCount; ++i) {
    const GivenOption& option = call.options[i];
    appendArgument(*line, option.name);
    if (option.value == nullptr) {
      continue;
    }
    std::string value = option.value;
    if (option.file && !absolutePath(option.value, &value)) {
      return false;
    }
    appendArgument(*line, value);
  }
  return true;
}

// settingsEnvironment gives the service's Environment value: every setting variable set
// in this console, "NAME=value", each ended by a NUL, and one more NUL after the last
// (REG_MULTI_SZ); empty when none is set.
std::string settingsEnvironment() {
  std::string environment;
  size_t count = 0;
  const char* const* names = settingVariables(&count);
  for (size_t i = 0; i < count; ++i) {
    const char* value = settingValue(names[i]);
    if (value != nullptr) {
      environment += names[i];
      environment += '=';
      environment += value;
      environment += '\0';
    }
  }
  if (!environment.empty()) {
    environment += '\0';
  }
  return environment;
}

// writeServiceValues writes what CreateServiceA does not: the Environment value (only
// when there are settings) into the service's key, and the event source of the service's
// name, whose messages are the program's.
bool writeServiceValues(const char* name, const std::string& environment,
                        const std::string& program) {
  HKEY key = nullptr;
  if (!environment.empty()) {
    std::string path = std::string(kServicesKey) + name;
    if (!registryResult(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key))) {
      return false;
    }
    LONG result = RegSetValueExA(key, "Environment", 0, REG_MULTI_SZ,
                                 reinterpret_cast<const BYTE*>(environment.data()),
                                 static_cast<DWORD>(environment.size()));
    RegCloseKey(key);
    if (!registryResult(result)) {
      return false;
    }
  }
  std::string path = std::string(kEventSourcesKey) + name;
  if (!registryResult(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                      KEY_SET_VALUE, nullptr, &key, nullptr))) {
    return false;
  }
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  LONG result = RegSetValueExA(key, "EventMessageFile", 0, REG_EXPAND_SZ,
                               reinterpret_cast<const BYTE*>(program.c_str()),
                               static_cast<DWORD>(program.size() + 1));
  if (result == ERROR_SUCCESS) {
    result = RegSetValueExA(key, "TypesSupported", 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(key);
  return registryResult(result);
}

// namesOutputFile says whether the program's options beside --install-service name a
// file, which is then the service's output in place of its own.
bool namesOutputFile(const SystemOptionCall& call) {
  for (size_t i = 0; i < call.optionCount; ++i) {
    if (call.options[i].file && call.options[i].value != nullptr) {
      return true;
    }
  }
  return false;
}

// prepareOutputFolders makes the folders of the service's own output file ready, as the
// service does when it starts (serviceOutputFile): an administrator takes them over from
// whoever made them before, while the service is not there yet.
bool prepareOutputFolders(const ServiceDefinition& service) {
  std::string path;
  std::string link;
  return serviceOutputFile(service, &path, &link);
}

bool installService(const SystemOptionCall& call) {
  const ServiceDefinition& service = *call.service;
  std::string program;
  std::string line;
  if (!programPath(&program) || !serviceCommandLine(call, program, &line)) {
    return false;
  }
  std::string environment = settingsEnvironment();
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (manager.handle == nullptr) {
    return false;
  }
  if (!namesOutputFile(call) && !prepareOutputFolders(service)) {
    return false;
  }
  // No account: LocalSystem (see above).
  ScHandle created(CreateServiceA(manager.handle, service.name, service.displayName,
                                  SERVICE_CHANGE_CONFIG | DELETE, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, line.c_str(), nullptr,
                                  nullptr, nullptr, nullptr, nullptr));
  if (created.handle == nullptr) {
    return false;
  }
  SERVICE_DESCRIPTIONA description = {const_cast<char*>(service.description)};
  if (ChangeServiceConfig2A(created.handle, SERVICE_CONFIG_DESCRIPTION, &description) &&
      writeServiceValues(service.name, environment, program)) {
    return true;
  }
  // Half a service is none: what was made goes again, and the first failure is told.
  DWORD code = GetLastError();
  DeleteService(created.handle);
  std::string source = std::string(kEventSourcesKey) + service.name;
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, source.c_str());
  SetLastError(code);
  return false;
}

// stopAndWait stops the service and waits until the SCM sees it stopped, for at most
// kStopLimitMs (then ERROR_SERVICE_REQUEST_TIMEOUT). A service still starting is asked
// again once it takes the stop.
bool stopAndWait(SC_HANDLE service) {
  for (DWORD waited = 0; waited <= kStopLimitMs; waited += kStopPollMs) {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) {
      return false;
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
      return true;
    }
    if (status.dwCurrentState != SERVICE_STOP_PENDING &&
        !ControlService(service, SERVICE_CONTROL_STOP, &status)) {
      DWORD code = GetLastError();
      if (code != ERROR_SERVICE_NOT_ACTIVE && code != ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
        return false;
      }
    }
    Sleep(kStopPollMs);
  }
  SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
  return false;
}

bool uninstallService(const SystemOptionCall& call) {
  const ServiceDefinition& service = *call.service;
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.handle == nullptr) {
    return false;
  }
  ScHandle opened(
      OpenServiceA(manager.handle, service.name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (opened.handle == nullptr || !stopAndWait(opened.handle) || !DeleteService(opened.handle)) {
    return false;
  }
  // The event source goes with the service; a source that was not there is no failure.
  std::string source = std::string(kEventSourcesKey) + service.name;
  LONG result = RegDeleteKeyA(HKEY_LOCAL_MACHINE, source.c_str());
  return result == ERROR_FILE_NOT_FOUND || registryResult(result);
}

// withoutThrowing carries out `option`, a want of memory being a failure with
// ERROR_NOT_ENOUGH_MEMORY.
bool withoutThrowing(bool (*option)(const SystemOptionCall&), const SystemOptionCall& call) {
  try {
    return option(call);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

}  // namespace

// The system's options of a service (command_line.cpp).
bool serviceInstallOption(const SystemOptionCall& call) {
  return withoutThrowing(installService, call);
}

bool serviceUninstallOption(const SystemOptionCall& call) {
  return withoutThrowing(uninstallService, call);
}
