// POSIX systems start a service as any other program (systemd's units): the program is
// never started as a service here, and runs as at a console.
#include "platform/service.h"

#include <cerrno>

#include "platform/last_error.h"

bool serviceStarted() {
  return false;
}

bool serviceRun(const ServiceDefinition&, int (*work)(), int* status) {
  *status = work();
  return true;
}

bool serviceOutputFile(const ServiceDefinition&, std::string*, std::string* link) {
  link->clear();
  setLastErrorCode(ENOSYS);
  return false;
}

void serviceFailed(uint32_t) {}
