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

// serviceIgnoresConsoleStops says whether the console's logoff and shutdown events are
// none of the program's business: a service gets them for every user who logs off and
// at a shutdown that the service control manager tells it of anyway.
bool serviceIgnoresConsoleStops();

// serviceReportRunning tells the SCM that the service runs and takes its stop and
// shutdown controls; serviceReportStopping that its stop has begun (STOP_PENDING, with
// the wait hint of a stop). Both do nothing at a console. (service_notify.cpp)
void serviceReportRunning();
void serviceReportStopping();

// serviceBeginStop begins the stop that a stop or shutdown control of the SCM asks for,
// as Ctrl-C begins one at a console (stop_signals.cpp); serviceStopped tells the SCM
// that the service has stopped, just before a stop ends the process (service.cpp; at a
// console it does nothing).
void serviceBeginStop();
void serviceStopped();

// statusRequestAnswer answers one status request as Ctrl-Break does, on the calling
// thread. False when the program takes none (statusRequestListen was not called).
bool statusRequestAnswer();

// serviceOutputLocation gives the machine's folder for the data of programs
// (%ProgramData%) and the service's own output file below it, in Windows' form:
// "Pellamy\harkel\traps.log". (service.cpp, for service_install.cpp too)
bool serviceOutputLocation(const ServiceDefinition& service, std::string* base,
                           std::string* relative);
