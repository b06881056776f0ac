// service_control: sends a control code to a service, as `sc control NAME CODE` does on
// Windows (Wine's sc has no control command); the end-to-end tests send harkel's
// status request, 128, this way.
//
//   service_control.exe NAME CODE
//
// Exit status 0 once the service has taken the control, 2 for a usage error, 1
// otherwise, with the system's code on standard error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  char* end = nullptr;
  unsigned long code = argc == 3 ? std::strtoul(argv[2], &end, 10) : 0;
  if (argc != 3 || end == argv[2] || *end != '\0' || code > 255) {
    std::fprintf(stderr, "usage: service_control.exe NAME CODE\n");
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) {
    std::fprintf(stderr, "service_control: OpenSCManager: %lu\n", GetLastError());
    return 1;
  }
  SC_HANDLE service = OpenServiceA(manager, argv[1], SERVICE_USER_DEFINED_CONTROL);
  SERVICE_STATUS status{};
  if (service == nullptr || !ControlService(service, code, &status)) {
    std::fprintf(stderr, "service_control: %s %s: %lu\n", argv[1],
                 service == nullptr ? "OpenService" : "ControlService", GetLastError());
    return 1;
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return 0;
}
