// What the service's code (service.cpp) and the other Windows parts of the platform
// tell each other: Windows only, below the platform's interface.
#pragma once

#include <cstddef>
#include <string>

#include "platform/service.h"

// serviceKeepOutput keeps a copy of bytes the program writes to standard output or
// standard error while it starts as a service, for the event of a start that fails
// (serviceFailed). Does nothing at a console, and once the service runs.
void serviceKeepOutput(const void* data, size_t size);

// serviceReportRunning tells the SCM that the service runs and takes its stop and
// shutdown controls; serviceReportStopping that its stop has begun (STOP_PENDING, with
// the wait hint of a stop). Both do nothing at a console. (service_notify.cpp)
void serviceReportRunning();
void serviceReportStopping();

// serviceStopped tells the SCM that the service has stopped, just before a stop ends the
// process (at a console it does nothing).
void serviceStopped();

// statusRequestAnswer answers one status request as Ctrl-Break does, on the calling
// thread. False when the program takes none (statusRequestListen was not called).
bool statusRequestAnswer();
